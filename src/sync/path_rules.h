#pragma once
// String rules for cloud paths: prefix ownership, cutting a path below a prefix, the
// walk's seen set, unsafe relative paths, the reserved system-state area, and the
// portability gates (the Windows name rules, which decide whether a path can reach
// every platform, and this system's own rules, which decide whether it can be written
// here). Pure string logic: no state, no I/O.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace murkle::sync {

// Printed together wherever a path fails the Windows gate.
inline constexpr std::string_view kReasonWindowsIllegal = "path.bound.windows-illegal";
inline constexpr std::string_view kMessageWindowsIllegal =
    "Still backed up where the name is allowed. Won't sync to Windows because of the name. "
    "Rename if you want it everywhere.";
// Printed when a remote path cannot be written on this system.
inline constexpr std::string_view kReasonLocalIllegal = "path.bound.local-illegal";
inline constexpr std::string_view kMessageLocalIllegal =
    "Still backed up where the name is allowed. Won't sync to this device because the name is too "
    "long here. Rename if you want it everywhere.";

// True when prefix is non-empty and the path equals it or lies below it (hash form).
bool cloudPrefixOwns(std::string_view path, std::string_view prefix);

// The path's own segments after as many segments as the prefix has; the whole path
// for an empty prefix; "" when nothing remains. Backslashes become slashes first.
std::string restAfterPrefix(std::string_view path, std::string_view prefix);

// The cloud paths one walk found present, searchable by exact text and by hash form.
class SeenSet {
 public:
  void add(const std::string& cloudPath);
  bool containsExact(std::string_view path) const;
  bool containsAlias(std::string_view path) const;
  bool empty() const { return exact_.empty(); }
  size_t size() const { return exact_.size(); }
  const std::unordered_set<std::string>& paths() const { return exact_; }

 private:
  std::unordered_set<std::string> exact_;
  std::unordered_set<std::string> hashForms_;
};

// True when the path, or any alias of it, is in the set.
bool seenHasPath(const SeenSet& seen, std::string_view path);

// .murkle/system and everything below it (after one leading "./"; case-sensitive).
bool isReservedSystemStateRel(std::string_view rel);

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, whatever the case and extension.
bool isDOSReserved(std::string_view segment);
bool isWindowsIllegalSegment(std::string_view segment);
// At most 1024 bytes, no segment over 255 bytes, no Windows-illegal segment.
bool isDistributableToWindows(std::string_view cloudPath);

// Rejects "", ".", NUL bytes, absolute paths (leading separator, drive letter with a
// separator) and any empty, "." or ".." segment.
bool isSafeRelPath(std::string_view rel);

// Whether a file can be written at this local path on this system: every segment of
// the path inside the folder at most 255 bytes, the whole path at most 4096 bytes.
bool isMaterializableHere(std::string_view localPath, std::string_view relInsideFolder);

// A name a cloud path can carry everywhere: no backslash (a separator elsewhere) and
// valid UTF-8 (one spelling of one path).
bool portableName(std::string_view name);

// The primary folder's .murkle tree, which the walk reports under its own path (never
// below the folder's prefix).
bool isSystemStateRel(std::string_view rel, bool primaryFolder);

// How the local walk treats an entry name: synced, silently left out (hidden names,
// with the primary folder's .murkle tree as the one exception), or left out with a
// warning because it is not portable.
enum class WalkName { Synced, Hidden, NotPortable };
WalkName walkDirName(std::string_view name, bool primaryFolder);
// `rel` is the file's path inside its folder, `name` its last segment.
WalkName walkFileName(std::string_view rel, std::string_view name, bool primaryFolder);

// Whether the walk would report the file at `rel` inside a folder: a safe path whose
// every directory and the file itself are synced by the rules above. Anything else
// is never seen by the walk, so tracking it would make it look deleted.
bool walkReportsPath(std::string_view rel, bool primaryFolder);
// The same for a cloud path arriving from the server and routed to `rel` inside a
// folder: also its own bytes portable, and reported by the walk under this very path.
bool walkReportsRemote(std::string_view cloudPath, std::string_view rel, bool primaryFolder);

// "/"-separated segments (empty segments kept).
std::vector<std::string_view> splitSlash(std::string_view path);
// Backslashes turned into slashes.
std::string slashed(std::string_view path);

}  // namespace murkle::sync
