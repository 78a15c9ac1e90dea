/*
 * Binds local folders to prefixes of one cloud namespace and answers routing questions about them.
 * resolveFolders turns the configured list into validated SyncFolder values: absolute local paths,
 * normalized and unique prefixes, at most one empty prefix and exactly one primary. FolderSet then
 * routes cloud paths by the longest owning prefix, sends .murkle paths to the primary folder, and
 * finds files left under the empty-prefix root after a prefixed folder took over their subtree.
 * cleanPath and absPath work lexically and touch the disk only through getcwd.
 */
#include "sync/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/quote.h"
#include "config/canonical.h"
#include "sync/mount.h"
#include "sync/path_rules.h"

namespace murkle::sync {

namespace {

std::string trimSpace(std::string_view s) {
  // Only ASCII whitespace is trimmed; multi-byte UTF-8 spaces are kept.
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Matches ".murkle" itself and anything below it, but not a sibling such as ".murkleX".
bool isSystemStatePath(std::string_view p) { return p == ".murkle" || p.substr(0, 8) == ".murkle/"; }

bool isDirectory(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as a directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Display width in code points, the way a %-40s pads.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (two bytes)
    // counts as 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string cloudPath(const SyncFolder& folder, std::string_view rel) {
  std::string r = slashed(rel);
  // Example: prefix "docs" and rel "a\b.txt" give "docs/a/b.txt"; an empty prefix gives "a/b.txt".
  if (folder.Prefix.empty()) return r;
  return folder.Prefix + "/" + r;
}

std::string normalizePrefix(std::string_view raw) {
  std::string p = slashed(trimSpace(raw));
  // A prefix made only of slashes or spaces normalizes to "", which means the legacy root.
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = p.find_last_not_of('/');
  p = p.substr(b, e - b + 1);
  // The outer slashes are already stripped, so an empty segment here comes from a doubled inner
  // slash such as "a//b".
  for (auto seg : splitSlash(p)) {
    if (seg.empty() || seg == "." || seg == "..") {
      throw errorf("invalid prefix {}: bad segment {}", goQuote(p), goQuote(seg));
    }
  }
  // The check runs after normalization, so "/.murkle/x/" is caught too.
  if (isSystemStatePath(p)) throw errorf("prefix {} is reserved for system state", goQuote(p));
  return p;
}

std::vector<SyncFolder> resolveFolders(const config::Config& cfg) {
  // With no folder list, sync_root becomes the only folder, with an empty prefix and marked
  // primary.
  if (cfg.SyncFolders.empty()) return {SyncFolder{cfg.SyncRoot, "", true}};
  std::vector<SyncFolder> out;
  std::set<std::string> prefixes, locals;
  bool sawEmpty = false, sawPrimary = false;
  for (size_t i = 0; i < cfg.SyncFolders.size(); ++i) {
    const auto& f = cfg.SyncFolders[i];
    // Local paths are trimmed and made absolute before the duplicate check, so "./a" and "a"
    // clash. The comparison is lexical and case-sensitive.
    std::string local = trimSpace(f.LocalPath);
    if (local.empty()) throw errorf("sync_folders[{}]: local_path is required", i);
    local = absPath(local);
    std::string prefix;
    try {
      prefix = normalizePrefix(f.Prefix);
    } catch (const std::exception& e) {
      throw Error::wrap(fmt::format("sync_folders[{}]", i), e);
    }
    if (prefix.empty()) {
      if (sawEmpty) {
        throw errorf(
            "sync_folders[{}]: at most one folder may use an empty prefix (the legacy root); give "
            "additional folders a unique prefix",
            i);
      }
      sawEmpty = true;
    }
    // Prefixes are compared in canonical hash form, so two prefixes with the same hash form count
    // as duplicates. This includes ASCII names that differ only in case, since namesAlias treats
    // those as the same form.
    if (!prefixes.insert(config::canonicalForHash(prefix)).second) {
      throw errorf("sync_folders[{}]: duplicate prefix {}", i, goQuote(prefix));
    }
    if (!locals.insert(local).second) {
      throw errorf("sync_folders[{}]: duplicate local_path {}", i, goQuote(local));
    }
    if (f.Primary) {
      if (sawPrimary) throw Error("sync_folders: more than one folder flagged primary");
      sawPrimary = true;
    }
    out.push_back(SyncFolder{local, prefix, f.Primary});
  }
  // When no entry is flagged, the first becomes primary, so a resolved list always has exactly one
  // primary folder.
  if (!sawPrimary) out[0].Primary = true;
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // A leading ".." is kept for relative paths and dropped at the root. "../a/../../b" gives
  // "../../b", and "/../a" gives "/a".
  bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  for (auto seg : splitSlash(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string r = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) r += '/';
    r += out[i];
  }
  // An input that cleans to nothing, such as "a/..", yields "."; a bare "/" stays "/".
  return r.empty() ? "." : r;
}

std::string absPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char buf[4096];
  // If getcwd fails, including when the working directory is longer than the buffer, the path
  // comes back unchanged and not cleaned.
  if (::getcwd(buf, sizeof buf) == nullptr) return std::string(path);
  return cleanPath(std::string(buf) + "/" + std::string(path));
}

bool pathsNestedOnDisk(std::string_view a, std::string_view b) {
  std::string x = absPath(a), y = absPath(b);
  if (x == y) return true;
  auto inside = [](const std::string& outer, const std::string& inner) {
    // A separator is appended before the prefix test so that "/a" is not taken to contain "/ab".
    // The root "/" already ends in one.
    std::string withSep = outer == "/" ? outer : outer + "/";
    return inner.compare(0, withSep.size(), withSep) == 0;
  };
  return inside(x, y) || inside(y, x);
}

std::string describeFolders(const std::vector<SyncFolder>& folders) {
  std::string out;
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) out += ',';
    out += folders[i].LocalPath;
    if (!folders[i].Prefix.empty()) out += "→" + folders[i].Prefix;
  }
  return out;
}

void printFolders(std::ostream& out, const std::vector<SyncFolder>& folders) {
  // A lone empty-prefix folder is printed in the single-root wording.
  if (folders.size() == 1 && folders[0].Prefix.empty()) {
    out << "Sync root:     " << folders[0].LocalPath << "\n";
    return;
  }
  out << "Sync folders:  " << folders.size() << "\n";
  for (const auto& f : folders) {
    size_t width = codePoints(f.LocalPath);
    // Paths of 40 code points or more get no padding, and the arrow follows them directly.
    std::string pad = width < 40 ? std::string(40 - width, ' ') : "";
    out << "  " << f.LocalPath << pad << " → " << (f.Prefix.empty() ? "(root)" : f.Prefix)
        << (f.Primary ? "  (primary, hosts .murkle/)" : "") << "\n";
  }
}

const SyncFolder* FolderSet::legacyRoot() const {
  for (const auto& f : folders) {
    if (f.Prefix.empty()) return &f;
  }
  return nullptr;
}

const SyncFolder& FolderSet::primary() const {
  if (folders.empty()) throw Error("no sync folders");
  for (const auto& f : folders) {
    if (f.Primary) return f;
  }
  // Falls back to the first folder when none is flagged; resolveFolders always flags one, so this
  // covers sets built directly.
  return folders[0];
}

std::optional<Route> FolderSet::split(std::string_view cloud) const {
  if (folders.empty()) return std::nullopt;
  std::string p = slashed(cloud);
  // .murkle paths skip prefix matching and keep their whole path as rel, so system state always
  // lives in the primary folder.
  if (isSystemStatePath(p)) {
    const SyncFolder& prim = primary();
    return Route{static_cast<size_t>(&prim - folders.data()), prim, p};
  }
  const SyncFolder* best = nullptr;
  for (const auto& f : folders) {
    // When several prefixes own a path, the longest wins. The empty root is a candidate for every
    // path, but with length 0 it loses to any prefixed owner.
    bool candidate = f.Prefix.empty() || cloudPrefixOwns(p, f.Prefix);
    if (!candidate) continue;
    if (best == nullptr || f.Prefix.size() > best->Prefix.size()) best = &f;
  }
  if (best == nullptr) return std::nullopt;
  std::string rel = best->Prefix.empty() ? p : restAfterPrefix(p, best->Prefix);
  // An empty rest means the path names no entry inside the folder, so no route is returned.
  if (rel.empty()) return std::nullopt;
  return Route{static_cast<size_t>(best - folders.data()), *best, rel};
}

std::optional<std::string> FolderSet::localFor(std::string_view cloud) const {
  auto r = split(cloud);
  if (!r) return std::nullopt;
  return r->folder.LocalPath + "/" + r->rel;
}

// Unlike split, this does not look for the longest match; it returns the first prefixed owner in
// list order.
const SyncFolder* FolderSet::prefixOwnerForEmptyRoot(std::string_view rel) const {
  std::string p = slashed(rel);
  for (const auto& f : folders) {
    if (!f.Prefix.empty() && cloudPrefixOwns(p, f.Prefix)) return &f;
  }
  return nullptr;
}

std::optional<std::string> FolderSet::collidingRootSubdir(std::string_view prefix) const {
  const SyncFolder* root = legacyRoot();
  if (prefix.empty() || root == nullptr) return std::nullopt;
  // Example: legacy root "/home/u/Sync" and new prefix "docs" check "/home/u/Sync/docs". Only an
  // existing directory counts.
  std::string dir = root->LocalPath + "/" + slashed(prefix);
  if (!isDirectory(dir)) return std::nullopt;
  return dir;
}

bool FolderSet::claimableSiblingCollision(std::string_view localPath) const {
  const SyncFolder* root = legacyRoot();
  if (root == nullptr) return false;
  // A collision is claimable only when the two local paths neither match nor nest, judged
  // lexically.
  return !pathsNestedOnDisk(root->LocalPath, localPath);
}

std::optional<std::string> FolderSet::collisionScrubPath(std::string_view cloud) const {
  const SyncFolder* root = legacyRoot();
  // Only paths that a prefixed folder owns are candidates; the file is then looked for at its full
  // cloud path under the legacy root.
  if (root == nullptr || prefixOwnerForEmptyRoot(cloud) == nullptr) return std::nullopt;
  std::string path = root->LocalPath + "/" + slashed(cloud);
  struct stat st;
  // A missing entry or a directory leaves nothing to scrub. stat follows links, so a link to a
  // regular file still counts.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return path;
}

bool FolderSet::deletionSafe(std::string_view cloud) const {
  auto r = split(cloud);
  // A path that does not route is never deletion-safe.
  return r && folderOnline(r->folder.LocalPath);
}

}  // namespace murkle::sync
