/*
 * Implements FileLock, a move-only owner of one descriptor whose flock lock lasts until release,
 * which the destructor and move assignment also call. Callers open a file and then call
 * tryLockExclusive; heldElsewhere probes a path through its own short-lived descriptor.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/error.h"

namespace murkle::platform {

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock FileLock::open(const std::string& path) {
  // Close-on-exec so that children (a service started from this process) never
  // inherit the open file and with it the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw errnoError("open", path, errno);
  return FileLock(fd);
}

bool FileLock::tryLockExclusive() {
  if (fd_ < 0) return false;
  while (true) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    // Only an interrupting signal is retried; EWOULDBLOCK and any other error both mean the lock
    // was not taken.
    if (errno != EINTR) return false;
  }
}

bool FileLock::heldElsewhere(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  FileLock probe(fd);
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;  // released by probe's destructor
    // flock locks of separate open files conflict even within one process, so a lock this process
    // holds through another FileLock also reports true.
    if (errno == EWOULDBLOCK) return true;
    if (errno != EINTR) return false;
  }
}

void FileLock::overwrite(const std::string& text) {
  if (fd_ < 0) return;
  // Truncating, then writing from offset 0, replaces the content; a failed step returns early and
  // may leave the file empty or partial.
  if (::ftruncate(fd_, 0) != 0) return;
  if (::lseek(fd_, 0, SEEK_SET) < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void FileLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace murkle::platform
