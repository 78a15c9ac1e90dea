// The local walk: visits every sync folder in name order, decides which files belong
// to the sync and under which cloud path, and (in the upload walk) hands each one to
// the uploader. Descends with openat(O_NOFOLLOW), so links are never followed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <unordered_map>

#include "base/error.h"
#include "base/quote.h"
#include "config/canonical.h"
#include "sync/session.h"

namespace murkle::sync {

namespace {

std::string joinRel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

bool permissionFailure(int err) { return err == EACCES || err == EPERM; }

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_* from the listing; DT_UNKNOWN when the file system does not say
  bool operator<(const DirEntry& o) const { return name < o.name; }
};

// Entries of an open directory sorted by name bytes; returns the errno of a failure.
int readEntries(int dirfd, std::vector<DirEntry>& entries) {
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return errno;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return e;
  }
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return e;
      break;
    }
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") entries.push_back({std::string(n), ent->d_type});
  }
  std::sort(entries.begin(), entries.end());
  return 0;
}

}  // namespace

Error describeWalkError(const std::string& path, int err, const Error& cause) {
  if (!permissionFailure(err)) return cause;
  return Error(fmt::format("permission denied reading {}: {} (grant Files and Folders / Full Disk Access to "
                           "murkle-syncd in System Settings → Privacy & Security)",
                           path, cause.what()));
}

WalkResult Session::walkLocalFiles(const Context& ctx, bool upload) {
  WalkResult result;
  for (const auto& folder : folders_.folders) {
    struct stat st;
    if (::stat(folder.LocalPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      io_.err << "warn: skipping folder " << goQuote(folder.LocalPath) << " — missing/unmounted (mount-safety)\n";
      continue;
    }
    result.count += walkFolder(ctx, folder, upload, result.seen);
  }
  return result;
}

size_t Session::walkFolder(const Context& ctx, const SyncFolder& folder, bool upload, SeenSet& seen) {
  const std::string root = absPath(folder.LocalPath);
  const bool legacy = folder.Prefix.empty();
  size_t count = 0;

  int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    int e = errno;
    throw describeWalkError(root, e, errnoError("open", root, e));
  }

  // Depth first, entries of each directory in name order, directories entered as met.
  std::function<void(Fd, const std::string&)> visit = [&](Fd dir, const std::string& relDir) {
    const std::string dirPath = relDir.empty() ? root : root + "/" + relDir;
    std::vector<DirEntry> entries;
    if (int e = readEntries(dir.get(), entries)) throw describeWalkError(dirPath, e, errnoError("open", dirPath, e));

    // First entry of each alias class in this directory, by hash form.
    std::unordered_map<std::string, std::string> kept;
    auto aliasOfKept = [&](const std::string& name) -> const std::string* {
      auto [it, inserted] = kept.emplace(config::canonicalForHash(name), name);
      return inserted ? nullptr : &it->second;
    };
    auto warnAlias = [&](const std::string& rel, const std::string& first) {
      io_.err << "warn: skipping " << joinRel(relDir, rel) << " — its name aliases " << joinRel(relDir, first)
              << " (names that differ only in letter case or Unicode composition are one file in the cloud)\n";
    };

    for (const auto& [name, type] : entries) {
      const std::string rel = joinRel(relDir, name);
      const std::string abs = root + "/" + rel;
      struct stat st;
      if (!upload && type == DT_REG) {
        // Only the file's presence matters here; the listing already says what it is.
        st.st_mode = S_IFREG;
      } else if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int e = errno;
        if (e == ENOENT) continue;  // gone since the listing
        throw describeWalkError(abs, e, errnoError("lstat", abs, e));
      }
      if (S_ISLNK(st.st_mode)) continue;
      ctx.check();

      if (S_ISDIR(st.st_mode)) {
        const WalkName verdict = walkDirName(name, folder.Primary);
        if (verdict == WalkName::Hidden) continue;
        if (legacy) {
          if (const SyncFolder* owner = folders_.prefixOwnerForEmptyRoot(rel)) {
            io_.err << "info: skipping " << rel << "/ under empty-prefix root; owned by folder prefix "
                    << goQuote(owner->Prefix) << " → " << owner->LocalPath << "\n";
            continue;
          }
        }
        if (verdict == WalkName::NotPortable) {
          io_.err << "warn: skipping " << goQuote(rel)
                  << "/ — a name with a backslash or invalid UTF-8 cannot be synced; rename it\n";
          continue;
        }
        if (const std::string* first = aliasOfKept(name)) {
          warnAlias(name + "/", *first + "/");
          continue;
        }
        int sub = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          int e = errno;
          if (e == ENOENT || e == ELOOP || e == ENOTDIR) continue;  // replaced since the listing
          throw describeWalkError(abs, e, errnoError("open", abs, e));
        }
        visit(Fd(sub), rel);
        continue;
      }
      // Devices, pipes and sockets hold no file content to sync.
      if (!S_ISREG(st.st_mode)) continue;

      if (!isSafeRelPath(rel)) continue;
      if (legacy) {
        if (const SyncFolder* owner = folders_.prefixOwnerForEmptyRoot(rel)) {
          io_.err << "info: skipping " << rel << " under empty-prefix root; owned by folder prefix "
                  << goQuote(owner->Prefix) << " → " << owner->LocalPath << "\n";
          continue;
        }
      }
      const WalkName verdict = walkFileName(rel, name, folder.Primary);
      if (verdict == WalkName::Hidden) continue;
      if (verdict == WalkName::NotPortable) {
        io_.err << "warn: skipping " << goQuote(rel)
                << " — a name with a backslash or invalid UTF-8 cannot be synced; rename it\n";
        continue;
      }
      if (const std::string* first = aliasOfKept(name)) {
        warnAlias(name, *first);
        continue;
      }
      std::string cloud = isSystemStateRel(rel, folder.Primary) ? rel : cloudPath(folder, rel);
      seen.add(cloud);
      if (!upload) continue;

      LocalTarget target;
      target.root = root;
      target.parentRel = relDir;
      target.name = name;
      // The target borrows the walk's directory descriptor: it is handed back, not
      // closed, however the upload ends.
      target.parent = Fd(dir.get());
      struct HandBack {
        Fd& fd;
        ~HandBack() { fd.release(); }
      } handBack{target.parent};
      try {
        uploadIfChanged(target, cloud);
        ++count;
      } catch (const std::exception& e) {
        io_.err << "warn: upload " << cloud << ": " << e.what() << "\n";
      }
    }
  };
  visit(Fd(rootFd), "");
  return count;
}

}  // namespace murkle::sync
