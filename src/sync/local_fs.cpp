/*
 * Local file-system access done relative to open directory descriptors, so each path step is
 * checked and symbolic links inside a sync folder are refused, never followed. locate walks a
 * relative path one directory at a time: it resolves each name to the alias entry the walk would
 * sync, optionally creates missing directories, and returns a LocalTarget holding the open parent.
 * inspect, identityOf, openRegularForRead and removeRegular then work on that parent and name.
 * DirAtomicFile writes a randomly named temporary beside the target and renames it over the name
 * on commit. FileIdentity snapshots detect a file that changed between a check and a replace.
 */
#include "sync/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/encoding.h"
#include "base/error.h"
#include "base/files.h"
#include "base/quote.h"
#include "config/canonical.h"
#include "crypto/primitives.h"
#include "sync/path_rules.h"

namespace murkle::sync {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Moving onto itself does nothing. Otherwise the current descriptor is closed before this object
  // takes the other's, and the source is set to -1 so it no longer owns it.
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Only A–Z are folded; namesAlias calls this only when both names are ASCII.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

EntryKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// With an empty left part the right part comes back alone, so joining onto an empty parentRel adds
// no leading slash.
std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

Error symlinkRefused(const std::string& path) {
  return errorf("{} is a symbolic link inside the sync folder; not following it", goQuote(path));
}

}  // namespace

bool namesAlias(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Backslashes never reach here as names, and ASCII names are aliases exactly when
  // they match ignoring ASCII case, which is much cheaper than canonicalising.
  if (isAscii(a) && isAscii(b)) return equalFoldAscii(a, b);
  // Any other pair is compared in canonical hash form, the same form resolveFolders uses to find
  // duplicate prefixes.
  return config::canonicalForHash(a) == config::canonicalForHash(b);
}

namespace {

// Entry names of an open directory that `keep` accepts, sorted by bytes.
std::vector<std::string> listDirMatching(int dirfd, const std::string& path,
                                         const std::function<bool(std::string_view)>& keep) {
  // A fresh descriptor for "." is opened because fdopendir takes ownership and closedir closes it.
  // The caller's dirfd stays open and its read position is untouched.
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) throw errnoError("open", path, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    throw errnoError("open", path, e);
  }
  std::vector<std::string> names;
  for (;;) {
    // errno is cleared so a null readdir can be told apart: at the end of the directory it stays
    // 0, and on an error it is set.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(d);
        throw errnoError("readdirent", path, e);
      }
      break;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == ".." || !keep(n)) continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // Sorting by bytes gives a stable order; locate takes the first suitable alias in this order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> listDir(int dirfd, const std::string& path) {
  return listDirMatching(dirfd, path, [](std::string_view) { return true; });
}

// A linear scan that returns the earliest alias in the order of names.
std::string findAlias(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (namesAlias(n, name)) return n;
  }
  return "";
}

FileIdentity FileIdentity::of(const struct stat& st) {
  FileIdentity id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

bool FileIdentity::operator==(const FileIdentity& o) const {
  if (exists != o.exists) return false;
  // Two absent identities are always equal. Present ones must match on device, inode, size and
  // both timestamps to the nanosecond, so a rewrite that keeps the size still differs in ctime.
  if (!exists) return true;
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

namespace {

// Identity of dirfd/name now; absent on ENOENT.
FileIdentity identityAt(int dirfd, const std::string& name, const std::string& shown) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a symlink report its own identity, not its target's.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return FileIdentity{};
    throw errnoError("lstat", shown, errno);
  }
  return FileIdentity::of(st);
}

}  // namespace

FileIdentity identityOf(const LocalTarget& t) {
  // A target whose parent was never opened, because its folder or a directory on the way is
  // missing, reads as absent.
  if (!t.parent.valid()) return FileIdentity{};
  return identityAt(t.parent.get(), t.name, t.path());
}

void syncDirFd(int dirfd, const std::string& path) {
  if (::fsync(dirfd) != 0) throw errnoError("sync", path, errno);
}

LocalTarget locate(const std::string& root, std::string_view rel, bool createDirs) {
  LocalTarget t;
  t.root = root;
  const std::string relPath = slashed(rel);
  auto parts = splitSlash(relPath);
  // "a/b/c.txt" gives the name "c.txt" and the directories "a" and "b" to walk.
  t.name = std::string(parts.back());
  parts.pop_back();

  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Without createDirs, a missing root yields a target with no open parent, which inspect and
    // identityOf then report as absent.
    if (errno == ENOENT && !createDirs) {
      // The whole folder is missing: nothing below it exists.
      for (auto p : parts) t.parentRel = join(t.parentRel, std::string(p));
      return t;
    }
    throw errnoError("open", root, errno);
  }
  Fd dir(fd);

  // Even when the exact name exists, an alias before it in byte order is the entry the
  // walk syncs (it skips the later ones); writing to the exact name would land in a
  // file the walk then overwrites in the cloud.
  auto lookup = [&](const std::string& want, struct stat& st) -> std::string {
    std::string fallback;
    struct stat fallbackSt {};
    // Only the aliases are kept from the listing: a pull locates every file it writes.
    auto aliases = listDirMatching(dir.get(), t.parentPath(), [&](std::string_view n) { return namesAlias(n, want); });
    for (const auto& n : aliases) {
      struct stat cur;
      if (::fstatat(dir.get(), n.c_str(), &cur, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        throw errnoError("lstat", t.root + "/" + join(t.parentRel, n), errno);
      }
      // A regular file or directory alias wins at once. Otherwise the first alias of another kind,
      // such as a symlink, is remembered, so the walk refuses it instead of creating a sibling
      // beside it.
      if (S_ISREG(cur.st_mode) || S_ISDIR(cur.st_mode)) {
        st = cur;
        return n;
      }
      if (fallback.empty()) {
        fallback = n;
        fallbackSt = cur;
      }
    }
    if (!fallback.empty()) st = fallbackSt;
    return fallback;
  };

  for (size_t i = 0; i < parts.size(); ++i) {
    std::string want(parts[i]);
    struct stat st;
    std::string found = lookup(want, st);
    // Without createDirs, a missing directory ends the walk. The remaining parts go into parentRel
    // and the parent stays closed, so the target reads as absent.
    if (found.empty()) {
      if (!createDirs) {
        for (size_t j = i; j < parts.size(); ++j) t.parentRel = join(t.parentRel, std::string(parts[j]));
        return t;
      }
      // EEXIST is tolerated for an entry created in the meantime; the fstatat below then decides
      // whether it is a directory.
      if (::mkdirat(dir.get(), want.c_str(), 0700) != 0 && errno != EEXIST) {
        throw errnoError("mkdir", t.root + "/" + join(t.parentRel, want), errno);
      }
      found = want;
      if (::fstatat(dir.get(), found.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        throw errnoError("lstat", t.root + "/" + join(t.parentRel, found), errno);
      }
    }
    std::string shown = t.root + "/" + join(t.parentRel, found);
    if (S_ISLNK(st.st_mode)) throw symlinkRefused(shown);
    if (!S_ISDIR(st.st_mode)) throw errnoError("open", shown, ENOTDIR);
    // The open is relative to the directory already checked, so each step is bound to that
    // directory and is not re-resolved from the root.
    int next = ::openat(dir.get(), found.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // A link swapped in after the check above ends here (ELOOP), never followed.
      if (errno == ELOOP) throw symlinkRefused(shown);
      throw errnoError("open", shown, errno);
    }
    // Assigning closes the previous directory; only the deepest one stays open.
    dir = Fd(next);
    t.parentRel = join(t.parentRel, found);
  }

  struct stat st;
  // The final name is also replaced by its existing alias, so reads and writes reach the entry the
  // walk syncs; with no alias the requested name is kept.
  std::string found = lookup(t.name, st);
  if (!found.empty()) t.name = found;
  t.parent = std::move(dir);
  return t;
}

EntryInfo inspect(const LocalTarget& t) {
  EntryInfo info;
  if (!t.parent.valid()) return info;
  struct stat st;
  if (::fstatat(t.parent.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return info;
    throw errnoError("lstat", t.path(), errno);
  }
  info.kind = kindOf(st.st_mode);
  info.size = st.st_size;
  // Only whole seconds are kept here, while FileIdentity compares nanoseconds.
  info.mtime = st.st_mtim.tv_sec;
  return info;
}

Fd openRegularForRead(const LocalTarget& t, struct stat* out) {
  if (!t.parent.valid()) throw errnoError("open", t.path(), ENOENT);
  // O_NOFOLLOW makes a symlink fail with ELOOP. The fstat below checks the kind of the file
  // actually opened, not of whatever the name points to later.
  int fd = ::openat(t.parent.get(), t.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) throw symlinkRefused(t.path());
    throw errnoError("open", t.path(), errno);
  }
  Fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw errnoError("stat", t.path(), errno);
  if (!S_ISREG(st.st_mode)) throw errorf("{} is not a regular file", goQuote(t.path()));
  // O_NONBLOCK only kept a FIFO from blocking the open; regular files ignore it.
  if (out != nullptr) *out = st;
  return f;
}

uint64_t readChunks(int fd, const std::string& path, size_t chunk, const std::function<void(ByteView)>& sink) {
  // One buffer per thread, reused for every file: a fresh one per file would cost an
  // mmap/munmap pair (and page faults) for each of thousands of small files.
  thread_local Bytes buf;
  // The buffer only grows. A later smaller chunk reuses it, and each read asks for chunk bytes,
  // not buf.size().
  if (buf.size() < chunk) buf.resize(chunk);
  uint64_t total = 0;
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), chunk);
    if (r < 0) {
      // An interrupted read is retried and a short read is passed on as it is; only a zero-byte
      // read ends the loop and returns the total.
      if (errno == EINTR) continue;
      throw errnoError("read", path, errno);
    }
    if (r == 0) return total;
    sink(ByteView(buf.data(), static_cast<size_t>(r)));
    total += static_cast<uint64_t>(r);
  }
}

bool removeRegular(const LocalTarget& t, const FileIdentity* expected) {
  EntryInfo info = inspect(t);
  if (info.kind != EntryKind::Regular) return false;
  // The identity check runs before the unlink, so a file edited or replaced since expected was
  // taken is kept and an error is raised.
  if (expected != nullptr && !(identityOf(t) == *expected)) throw Error(kChangedDuringDownload);
  if (::unlinkat(t.parent.get(), t.name.c_str(), 0) != 0) {
    // An entry that vanished before unlinkat counts as not removed, not as an error.
    if (errno == ENOENT) return false;
    throw errnoError("remove", t.path(), errno);
  }
  return true;
}

DirAtomicFile::DirAtomicFile(const LocalTarget& target, mode_t mode)
    : dirfd_(target.parent.get()), dirPath_(target.parentPath()), name_(target.name) {
  if (dirfd_ < 0) throw errnoError("open", dirPath_, ENOENT);
  // Up to 16 random names are tried. O_EXCL makes a clash fail with EEXIST rather than open an
  // existing file.
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_ = ".syncd-" + hexLower(crypto::randomBytes(8));
    int fd = ::openat(dirfd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      fd_ = Fd(fd);
      return;
    }
    if (errno != EEXIST) throw errnoError("open", dirPath_ + "/" + temp_, errno);
  }
  // When every attempt clashed, the error is reported as EEXIST on the last name tried.
  throw errnoError("open", dirPath_ + "/" + temp_, EEXIST);
}

// Without a commit, the destructor unlinks the temporary so a failed write leaves no ".syncd-"
// file behind.
DirAtomicFile::~DirAtomicFile() { abandon(); }

void DirAtomicFile::write(ByteView data) {
  if (!fd_.valid()) throw Error("write to a closed temporary file");
  writeAllFd(fd_.get(), data, dirPath_ + "/" + temp_);
}

void DirAtomicFile::commit(bool durable, const FileIdentity* expected) {
  if (!fd_.valid()) throw Error("commit of a closed temporary file");
  std::string tempPath = dirPath_ + "/" + temp_;
  std::string target = dirPath_ + "/" + name_;
  struct stat st;
  // A symlink or directory at the target name aborts before any flush; the temporary is then
  // removed by abandon.
  if (::fstatat(dirfd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw errorf("{} is a symbolic link; not replacing it", goQuote(target));
    if (S_ISDIR(st.st_mode)) throw errnoError("rename", tempPath + " " + target, EISDIR);
  }
  // Data is flushed only for durable commits. The directory entry created by the rename is not
  // flushed here.
  if (durable && ::fdatasync(fd_.get()) != 0) throw errnoError("sync", tempPath, errno);
  // release() hands the descriptor to close, so fd_ stops owning it. A close error aborts the
  // commit before the rename.
  if (::close(fd_.release()) != 0) throw errnoError("close", tempPath, errno);
  // Checked last, right before the rename, to leave the smallest window for a save.
  if (expected != nullptr && !(identityAt(dirfd_, name_, target) == *expected)) throw Error(kChangedDuringDownload);
  if (::renameat(dirfd_, temp_.c_str(), dirfd_, name_.c_str()) != 0) {
    throw errnoError("rename", tempPath + " " + target, errno);
  }
  // Once the rename has happened, abandon does nothing, so the destructor leaves the renamed file
  // alone.
  done_ = true;
}

void DirAtomicFile::abandon() {
  if (done_) return;
  fd_.reset();
  ::unlinkat(dirfd_, temp_.c_str(), 0);
  done_ = true;
}

}  // namespace murkle::sync
