/*
 * POSIX file helpers: whole-file reads, in-place and atomic writes, mkdir -p, directory sync and
 * path splitting, each failure reported as an errnoError. AtomicFile opens a new temporary file
 * beside the target, writes to it, and on commit fsyncs, closes, renames it over the target and
 * then syncs the directory. Until the rename succeeds, abandon or the destructor closes and
 * unlinks the temporary file.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <sodium.h>

#include "base/encoding.h"
#include "base/error.h"

namespace murkle {

// A short write advances the pointer and writes the rest; EINTR retries the same call.
void writeAllFd(int fd, ByteView data, const std::string& path) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw errnoError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Six random bytes make twelve lower-case hex digits.
std::string randomSuffix() {
  uint8_t b[6];
  randombytes_buf(b, sizeof b);
  return hexLower(ByteView(b, sizeof b));
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw errnoError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      throw errnoError("read", path, e);
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

bool pathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow the last link, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void writeFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw errnoError("open", path, errno);
  // The descriptor is closed before rethrowing, so a failed write does not leak it.
  try {
    writeAllFd(fd, data, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw errnoError("close", path, errno);
}

void writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFile f(path, mode);
  f.write(data);
  f.commit();
}

AtomicFile::AtomicFile(std::string path, mode_t mode, std::string_view tempPrefix) : path_(std::move(path)) {
  // The temporary file sits in the target's directory so that the rename stays on one filesystem;
  // "/d/f" becomes "/d/.tmp-f." followed by twelve hex digits.
  temp_ = joinPath(dirName(path_), std::string(tempPrefix) + baseName(path_) + "." + randomSuffix());
  // O_EXCL fails rather than reuse a file that is already there.
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd_ < 0) throw errnoError("open", temp_, errno);
}

AtomicFile::~AtomicFile() { abandon(); }

void AtomicFile::write(ByteView data) {
  if (fd_ < 0) throw Error("write to a closed atomic file");
  writeAllFd(fd_, data, temp_);
}

void AtomicFile::commit() {
  if (fd_ < 0) throw Error("commit of a closed atomic file");
  if (::fsync(fd_) != 0) throw errnoError("sync", temp_, errno);
  int fd = fd_;
  // fd_ is cleared before close, so a later abandon never closes the descriptor a second time.
  fd_ = -1;
  if (::close(fd) != 0) {
    int e = errno;
    abandon();
    throw errnoError("close", temp_, e);
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    int e = errno;
    abandon();
    throw errnoError("rename", temp_ + " " + path_, e);
  }
  // Once the rename is done, abandon and the destructor leave the file alone.
  done_ = true;
  try {
    syncDir(dirName(path_));
  } catch (const Error&) {
    // The rename has happened; a directory that cannot be synced is not worth failing for.
  }
}

void AtomicFile::abandon() {
  // done_ makes repeated calls, and the destructor after commit, do nothing.
  if (done_) return;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  ::unlink(temp_.c_str());
  done_ = true;
}

void makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  struct stat st;
  // stat follows links, so a symlink to a directory counts as present; an existing non-directory
  // fails with ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw errnoError("mkdir", path, ENOTDIR);
    return;
  }
  std::string parent = dirName(path);
  // Recursion stops at "." or "/", whose dirName is themselves. An EEXIST from mkdir is ignored.
  if (parent != path) makeDirs(parent, mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw errnoError("mkdir", path, errno);
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw errnoError("open", dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) throw errnoError("sync", dir, e);
}

// "f" gives ".", "/x" gives "/", and "a/b/" gives "a/b".
std::string dirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string baseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// An empty side returns the other side unchanged, and an existing trailing slash is not doubled.
std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace murkle
