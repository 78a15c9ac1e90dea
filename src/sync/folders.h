#pragma once
// Sync folders: local directories bound to prefixes of the account's one cloud
// namespace. resolveFolders validates the configured list; FolderSet answers every
// routing question the engine asks (which folder owns a cloud path, where it lives on
// disk, what the empty-prefix root must leave alone, what may be deleted).

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace murkle::sync {

using config::SyncFolder;

// The folder's prefix, "/" and the path inside it; the path alone for an empty prefix.
// Backslashes in the inside path become slashes.
std::string cloudPath(const SyncFolder& folder, std::string_view rel);

// Trims, turns backslashes into slashes and strips outer slashes. Errors:
// "invalid prefix %q: bad segment %q", "prefix %q is reserved for system state".
std::string normalizePrefix(std::string_view raw);

// The folders of a configuration, validated; sync_root alone as the primary legacy
// root when sync_folders is empty. Errors name the offending entry
// ("sync_folders[1]: duplicate prefix \"docs\"").
std::vector<SyncFolder> resolveFolders(const config::Config& cfg);

// Go-style lexical clean of a slash-separated path ("a//b/../c/" -> "a/c").
std::string cleanPath(std::string_view path);
// The path made absolute against the working directory and cleaned; the path itself
// when the working directory cannot be read.
std::string absPath(std::string_view path);

// Whether two local paths are equal or one lies inside the other (lexically, after
// making both absolute; case-sensitive).
bool pathsNestedOnDisk(std::string_view a, std::string_view b);

// "local[→prefix],…" for the start line, the reload line and init.
std::string describeFolders(const std::vector<SyncFolder>& folders);
// "Sync root:     …" for a lone legacy root, else the folder table.
void printFolders(std::ostream& out, const std::vector<SyncFolder>& folders);

struct Route {
  size_t index = 0;  // position of the owning folder in the set
  SyncFolder folder;
  std::string rel;   // path inside the folder, slash-separated
};

class FolderSet {
 public:
  FolderSet() = default;
  explicit FolderSet(std::vector<SyncFolder> f) : folders(std::move(f)) {}

  std::vector<SyncFolder> folders;

  // The first folder with an empty prefix, or nullptr.
  const SyncFolder* legacyRoot() const;
  // The primary folder (the first one if, against the invariant, none is marked).
  // Throws on an empty set.
  const SyncFolder& primary() const;

  // Owner by longest prefix (.murkle paths go to the primary folder whole).
  std::optional<Route> split(std::string_view cloudPath) const;
  // The owner's local path joined with the path inside it.
  std::optional<std::string> localFor(std::string_view cloudPath) const;
  // The first prefixed folder owning a path relative to the legacy root.
  const SyncFolder* prefixOwnerForEmptyRoot(std::string_view rel) const;
  // The legacy root's existing subdirectory named by a new prefix.
  std::optional<std::string> collidingRootSubdir(std::string_view prefix) const;
  // Whether a prefix collision with the legacy root may be claimed without --force.
  bool claimableSiblingCollision(std::string_view localPath) const;
  // A tracked file still lying under the legacy root while a prefixed folder owns it.
  std::optional<std::string> collisionScrubPath(std::string_view cloudPath) const;
  // True when the path routes to a folder that is online (its mount marker agrees).
  bool deletionSafe(std::string_view cloudPath) const;
};

}  // namespace murkle::sync
