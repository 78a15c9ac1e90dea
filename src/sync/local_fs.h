#pragma once
// File access inside a sync folder that never goes through a symbolic link below the
// folder's root, and that treats names differing only in letter case or Unicode
// composition as one name (the hash form of a path says they are one file).
//
// Every operation starts from an open descriptor of the folder root and descends with
// openat(O_NOFOLLOW | O_DIRECTORY), so a link such as docs -> /etc inside the folder
// can never make a write, rename or delete land outside it.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace murkle::sync {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// True when the two names have the same hash form.
bool namesAlias(std::string_view a, std::string_view b);

// Entry names of an open directory, sorted by bytes ("." and ".." left out).
// `path` only names the directory in errors.
std::vector<std::string> listDir(int dirfd, const std::string& path);

// The entry among `names` that aliases `name` (first in the given order), or "".
std::string findAlias(const std::vector<std::string>& names, std::string_view name);

// What a local file was when it was examined: any change to it since (a save, a
// replacement, a removal, a new file where there was none) changes one of these.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  static FileIdentity of(const struct stat& st);
  bool operator==(const FileIdentity& o) const;
};

enum class EntryKind { Absent, Regular, Directory, Symlink, Other };

// A file position inside a folder, reached without following links.
struct LocalTarget {
  std::string root;       // the folder's local path
  std::string parentRel;  // the parent directory inside the folder as spelled on disk ("" = root)
  std::string name;       // the entry's name as spelled on disk, or as asked when absent
  Fd parent;              // the open parent directory; invalid when it does not exist

  std::string rel() const { return parentRel.empty() ? name : parentRel + "/" + name; }
  std::string path() const { return root + "/" + rel(); }
  std::string parentPath() const { return parentRel.empty() ? root : root + "/" + parentRel; }
};

// Finds `rel` inside the folder at `root`, one component at a time: among the entries
// that alias the component (the exact name included), the first in byte order that is
// a regular file or directory, which is the one the walk keeps (the device keeps its
// own spelling); else the first alias of any kind; else the name as given. With
// createDirs, missing directories below the root are created with mode 0700; the
// root itself never is (a missing root may be an unmounted volume). Throws when a
// component below the root is a symbolic link or not a directory.
LocalTarget locate(const std::string& root, std::string_view rel, bool createDirs);

struct EntryInfo {
  EntryKind kind = EntryKind::Absent;
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds since the Unix epoch
};

// lstat of the target (Absent when its parent does not exist).
EntryInfo inspect(const LocalTarget& t);

// Identity of whatever is at the target now, not following a link (exists false when
// nothing is there). Throws on other lstat failures.
FileIdentity identityOf(const LocalTarget& t);

// Text of the failure when the target changed since it was examined.
inline constexpr const char* kChangedDuringDownload = "local file changed during download";

// Opens the target's regular file for reading (never through a link); `st`, when
// given, receives the open file's status. Throws.
Fd openRegularForRead(const LocalTarget& t, struct stat* st = nullptr);

// Reads a file in chunks of `chunk` bytes, calling sink for each; returns the total.
// Throws "read PATH: …" on a read error.
uint64_t readChunks(int fd, const std::string& path, size_t chunk, const std::function<void(ByteView)>& sink);

// Removes the target when it is a regular file; other kinds are left alone.
// Returns true when something was removed. With `expected`, throws instead when the
// target is no longer what was examined.
bool removeRegular(const LocalTarget& t, const FileIdentity* expected = nullptr);

// fsync of an open directory, so renames inside it are durable.
void syncDirFd(int dirfd, const std::string& path);

// A new file in a directory, written under a temporary name that begins ".syncd-" and
// renamed over the target only by commit(). Abandoned (removed) unless committed.
class DirAtomicFile {
 public:
  DirAtomicFile(const LocalTarget& target, mode_t mode);
  ~DirAtomicFile();
  DirAtomicFile(const DirAtomicFile&) = delete;
  DirAtomicFile& operator=(const DirAtomicFile&) = delete;

  void write(ByteView data);
  // Renames over the target, after flushing the data to disk when `durable`. Refuses
  // to replace a directory or a symbolic link. With `expected`, refuses ("local file
  // changed during download") when the target is no longer what was examined, so a
  // save made meanwhile is never overwritten.
  void commit(bool durable = true, const FileIdentity* expected = nullptr);
  void abandon();

 private:
  int dirfd_;
  std::string dirPath_;
  std::string name_;
  std::string temp_;
  Fd fd_;
  bool done_ = false;
};

}  // namespace murkle::sync
