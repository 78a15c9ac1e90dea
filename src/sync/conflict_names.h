#pragma once
// Names of conflict copies: "report (conflict - Laptop - 2026-03-05).docx", numbered
// "(2)", "(3)" … when taken, and their recognition by name.

#include <functional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace murkle::sync {

// The device name with characters that cannot appear in file names replaced by "-",
// trimmed; "device" when nothing remains.
std::string sanitizeForFilename(std::string_view deviceName);

// The conflict-copy path of a path inside a folder (directory part kept), dated by the
// local calendar date of `when`.
std::string conflictCopyRel(std::string_view rel, std::string_view deviceName, const Time& when);

// The first conflict-copy path for which `taken` answers false: the plain name, then
// the numbered forms from 2 on.
std::string uniqueConflictCopyRel(std::string_view rel, std::string_view deviceName, const Time& when,
                                  const std::function<bool(const std::string& rel)>& taken);

// The same against a folder on disk: a name is taken when any entry of its directory
// has that name or an alias of it (same hash form). Throws when the directory exists
// but cannot be listed.
std::string uniqueConflictCopyRel(const std::string& folderLocalPath, std::string_view rel,
                                  std::string_view deviceName, const Time& when);

// Whether the last element of the path contains "(conflict - … - dddd-dd-dd)".
bool isConflictCopyName(std::string_view path);

}  // namespace murkle::sync
