#pragma once
// Mount safety: tells a real, mounted sync folder from an empty leftover mountpoint so
// that an unplugged drive can never turn into deletions in the cloud.
//
// Every sync folder carries a marker file, .murkle-folder, recording the identity of
// the volume it was armed on (st_dev). A folder is online only while its marker is
// valid and names the volume the directory sits on now.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "config/config.h"

namespace murkle::sync {

class Session;

inline constexpr std::string_view kFolderMarkerName = ".murkle-folder";
inline constexpr std::string_view kFolderMarkerNote =
    "Murkle sync-folder mount marker. Do not delete or copy elsewhere: it records this volume's "
    "identity so the sync daemon can tell a real mounted volume from an empty leftover mountpoint, "
    "so an unmounted drive cannot mass-delete this folder's cloud files.";

// The marker's content.
struct FolderSentinel {
  std::string Note;
  std::string Prefix;  // informational; never compared
  uint64_t Dev = 0;    // volume identity; 0 makes the marker invalid
  Time CreatedAt;
};

// Volume identity (st_dev) of an existing file or directory, links followed.
std::optional<uint64_t> statDev(const std::string& path);

// The folder's marker when it is valid (readable, parses, dev not 0).
std::optional<FolderSentinel> readFolderSentinel(const std::string& dir);

// Writes (replaces) the folder's marker with the directory's volume identity, atomically
// and 0600. Throws "cannot determine volume identity for %q" or the writer's error.
void writeFolderSentinel(const std::string& dir, std::string_view prefix);

// True when the directory and its parent lie on different volumes; false for a volume
// root that is its own parent, or when either cannot be examined.
bool isDistinctMount(const std::string& dir);

// True when the directory can be listed and holds something other than the marker and
// the housekeeping names that volumes and desktops leave behind.
bool dirHasRealContent(const std::string& dir);

// The path is a directory, its marker is valid and names the directory's volume.
bool folderOnline(const std::string& dir);

// Tracked cloud paths that route to the folder with exactly this local path and prefix.
size_t countTrackedFiles(Session& session, std::string_view localPath, std::string_view prefix);
bool folderHasTrackedFiles(Session& session, std::string_view localPath, std::string_view prefix);

// Arms the folders of a session (writes their markers) and warns about missing or
// suspicious ones; never fails. `legacy` is true for a configuration without
// sync_folders.
void ensureFoldersMounted(Session& session, const std::vector<config::SyncFolder>& folders, bool legacy);

}  // namespace murkle::sync
