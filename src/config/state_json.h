#pragma once
// The state.json text. Both directions stream: a 100,000-file state is tens of
// megabytes, so neither side builds a document tree of the whole file.

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/time.h"
#include "config/state.h"

namespace murkle::config {

struct StateContents {
  int64_t Version = 1;
  Time LastCheckpoint;
  FileMap Files;
  FailureMap FailedFiles;
};

// Writes the text (two-space indentation, no trailing newline, "failed_files" only
// when there are failures) in pieces of about a megabyte to `sink`.
void writeStateJson(int64_t version, const Time& lastCheckpoint, const FileMap& files, const FailureMap& failed,
                    const std::function<void(std::string_view)>& sink);

// Decodes state text: unknown keys are ignored, missing ones stay zero (a version of
// 0 becomes 1), null map entries are dropped, and a malformed UUID or time, or a
// value of the wrong type, fails with Error. Duplicate keys: the last one counts.
StateContents readStateJson(std::string_view text);

}  // namespace murkle::config
