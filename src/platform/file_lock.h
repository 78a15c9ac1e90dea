#pragma once
// An exclusive, non-blocking whole-file lock (flock). The lock belongs to the open
// file, so the kernel drops it when the holder exits in any way: a crashed holder
// never leaves a stale lock.

#include <string>

namespace murkle::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Opens path for reading and writing, creating it 0600 when missing, never
  // truncating. Throws errnoError("open", path, …).
  static FileLock open(const std::string& path);

  // Takes the exclusive lock without waiting; false when another open file holds it.
  bool tryLockExclusive();

  // True when some process holds the lock on path now. A missing or unopenable file
  // is not held; nothing is created and the probe keeps no lock.
  static bool heldElsewhere(const std::string& path);

  // Replaces the file's content (best effort; the lock is what matters).
  void overwrite(const std::string& text);

  // Unlocks and closes; a second call does nothing.
  void release();

  bool isOpen() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace murkle::platform
