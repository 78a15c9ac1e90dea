/*
 * Pure string tests on cloud paths and folder-relative paths; the only state is the two sets
 * inside SeenSet. Prefix ownership and SeenSet alias lookups compare canonicalForHash forms, so
 * two spellings with the same hash form match. restAfterPrefix counts the prefix's segments but
 * cuts the path using its own spelling. isDOSReserved and isWindowsIllegalSegment feed
 * isDistributableToWindows. isSafeRelPath, walkDirName and walkFileName feed walkReportsPath,
 * which walkReportsRemote extends for paths arriving from the server.
 */
#include "sync/path_rules.h"

#include <array>

#include "base/utf8.h"
#include "config/canonical.h"

namespace murkle::sync {

using config::canonicalForHash;

// For example, "a//b/" gives "a", "", "b", "" and "" gives one empty segment; the views point into
// `path`, which must outlive them.
std::vector<std::string_view> splitSlash(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = path.find('/', start);
    if (pos == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string slashed(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool cloudPrefixOwns(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return false;
  std::string p = canonicalForHash(path);
  std::string pre = canonicalForHash(prefix);
  if (p == pre) return true;
  // With prefix "docs", the paths "docs" and "docs/x" are owned, but "docsx" fails the check for a
  // '/' right after the prefix.
  return p.size() > pre.size() && p.compare(0, pre.size(), pre) == 0 && p[pre.size()] == '/';
}

std::string restAfterPrefix(std::string_view path, std::string_view prefix) {
  std::string p = slashed(path);
  if (prefix.empty()) return p;
  // For example, prefix "Docs/Work" gives n = 2, so "docs/work/a/b.txt" returns "a/b.txt" and
  // "docs/work" returns "". Only segments are counted; nothing here checks that the path lies
  // below the prefix.
  size_t n = splitSlash(canonicalForHash(prefix)).size();
  // Cut after the n-th separator of the path itself, so its own spelling survives.
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    pos = p.find('/', pos);
    if (pos == std::string::npos) return "";
    ++pos;
  }
  return p.substr(pos);
}

void SeenSet::add(const std::string& cloudPath) {
  // The hash form is added only for a new exact path, so two spellings with one hash form take two
  // exact entries and share one hash entry.
  if (exact_.insert(cloudPath).second) hashForms_.insert(canonicalForHash(cloudPath));
}

bool SeenSet::containsExact(std::string_view path) const { return exact_.count(std::string(path)) > 0; }

bool SeenSet::containsAlias(std::string_view path) const {
  return hashForms_.count(canonicalForHash(path)) > 0;
}

bool seenHasPath(const SeenSet& seen, std::string_view path) {
  return seen.containsExact(path) || seen.containsAlias(path);
}

bool isReservedSystemStateRel(std::string_view rel) {
  std::string p = slashed(rel);
  std::string_view v = p;
  // Only one leading "./" is removed, so "././.murkle/system" is not treated as reserved.
  if (v.substr(0, 2) == "./") v.remove_prefix(2);
  constexpr std::string_view area = ".murkle/system";
  // The trailing slash in the comparison keeps ".murkle/systemx" out of the reserved area.
  return v == area || (v.size() > area.size() && v.substr(0, area.size() + 1) == ".murkle/system/");
}

bool isDOSReserved(std::string_view segment) {
  static constexpr std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  // The base name ends at the first dot: "com1.tar.gz" becomes "COM1" and is reserved, while
  // "COM10" and "CON1" are not.
  std::string base(segment.substr(0, segment.find('.')));
  // No code point outside ASCII upper-cases into a letter of these names, so an ASCII
  // upper-casing answers the same as a full Unicode one.
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (auto r : kReserved) {
    if (base == r) return true;
  }
  return false;
}

bool isWindowsIllegalSegment(std::string_view segment) {
  // An empty segment, such as the one between two slashes, is not illegal here.
  if (segment.empty()) return false;
  for (unsigned char c : segment) {
    // Bytes below 32 only ever encode code points below 32 in UTF-8.
    if (c < 32) return true;
    switch (c) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|':
        return true;
      default:
        break;
    }
  }
  char last = segment.back();
  // A trailing space or dot is illegal, so "notes." fails.
  if (last == ' ' || last == '.') return true;
  return isDOSReserved(segment);
}

bool isDistributableToWindows(std::string_view cloudPath) {
  if (cloudPath.size() > 1024) return false;
  for (auto seg : splitSlash(cloudPath)) {
    // Empty segments are skipped here and left to isSafeRelPath.
    if (seg.empty()) continue;
    if (seg.size() > 255 || isWindowsIllegalSegment(seg)) return false;
  }
  return true;
}

bool isSafeRelPath(std::string_view rel) {
  if (rel.empty() || rel == ".") return false;
  if (rel.find('\0') != std::string_view::npos) return false;
  std::string p = slashed(rel);
  // Indexing p[0] is fine here because the empty string was rejected above.
  if (p[0] == '/') return false;
  bool driveLetter = (p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z');
  // "C:/x", and "c:\x" once slashed, are rejected, but "C:x" gets through this test.
  if (p.size() >= 3 && driveLetter && p[1] == ':' && p[2] == '/') return false;
  for (auto seg : splitSlash(p)) {
    // A trailing slash leaves an empty last segment, so "a/" is rejected.
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

bool isMaterializableHere(std::string_view localPath, std::string_view relInsideFolder) {
  // The 4096-byte limit applies to the whole local path, and the 255-byte limit to each segment
  // inside the folder.
  if (localPath.size() > 4096) return false;
  for (auto seg : splitSlash(relInsideFolder)) {
    if (seg.size() > 255) return false;
  }
  return true;
}

bool isSystemStateRel(std::string_view rel, bool primaryFolder) {
  // The match is case-sensitive and holds only in the primary folder; ".murklex" does not match.
  return primaryFolder && (rel == ".murkle" || rel.substr(0, 8) == ".murkle/");
}

bool portableName(std::string_view name) { return name.find('\\') == std::string_view::npos && isValidUtf8(name); }

WalkName walkDirName(std::string_view name, bool primaryFolder) {
  // Every dot-name directory is hidden except ".murkle" in the primary folder.
  if (!name.empty() && name[0] == '.' && !(primaryFolder && name == ".murkle")) return WalkName::Hidden;
  if (!portableName(name)) return WalkName::NotPortable;
  return WalkName::Synced;
}

WalkName walkFileName(std::string_view rel, std::string_view name, bool primaryFolder) {
  // A dot-name file is hidden unless its path lies in the primary folder's .murkle tree, so
  // ".murkle/.lock" is synced there.
  if (!name.empty() && name[0] == '.' && !isSystemStateRel(rel, primaryFolder)) return WalkName::Hidden;
  if (!portableName(name)) return WalkName::NotPortable;
  return WalkName::Synced;
}

bool walkReportsPath(std::string_view rel, bool primaryFolder) {
  if (!isSafeRelPath(rel)) return false;
  auto segs = splitSlash(rel);
  // Every segment except the last must pass as a directory name.
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    if (walkDirName(segs[i], primaryFolder) != WalkName::Synced) return false;
  }
  return walkFileName(rel, segs.back(), primaryFolder) == WalkName::Synced;
}

bool walkReportsRemote(std::string_view cloudPath, std::string_view rel, bool primaryFolder) {
  if (!portableName(cloudPath) || !walkReportsPath(rel, primaryFolder)) return false;
  // A system-state rel must be reached by the identical cloud path: ".murkle/x" routed to
  // ".murkle/x" passes, while "Docs/.murkle/x" routed there fails.
  return !isSystemStateRel(rel, primaryFolder) || slashed(cloudPath) == rel;
}

}  // namespace murkle::sync
