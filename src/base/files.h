#pragma once
// File helpers with errno-style errors ("open PATH: no such file or directory").
// Anything that must never be torn goes through writeFileAtomic or AtomicFile.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace murkle {

// Reads a whole (small) file. Throws Error with Sentinel::NotExist when missing.
std::string readFile(const std::string& path);
bool pathExists(const std::string& path);

// Writes in place with O_TRUNC; a new file is created with `mode` from the start.
void writeFileInPlace(const std::string& path, std::string_view data, mode_t mode);

// Temp file in the same directory, write, fsync, rename over path, fsync the directory.
void writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes all of data to fd, retrying short writes and EINTR. Throws "write PATH: …".
void writeAllFd(int fd, ByteView data, const std::string& path);
inline void writeAllFd(int fd, std::string_view data, const std::string& path) {
  writeAllFd(fd, asBytes(data), path);
}

// Twelve random hex digits, for temporary names no other writer can be using.
std::string randomSuffix();

// Streaming form: write chunks, then commit() renames into place. Destroying an
// uncommitted AtomicFile removes its temporary file, so nothing half-written remains.
class AtomicFile {
 public:
  AtomicFile(std::string path, mode_t mode, std::string_view tempPrefix = ".tmp-");
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(ByteView data);
  void write(std::string_view data) { write(asBytes(data)); }
  // fsync, close and rename over the target.
  void commit();
  // Closes and removes the temporary file (also done by the destructor).
  void abandon();
  const std::string& tempPath() const { return temp_; }

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool done_ = false;
};

// mkdir -p with `mode` for the directories it creates.
void makeDirs(const std::string& path, mode_t mode);
// fsync of a directory so a rename inside it is durable.
void syncDir(const std::string& dir);

std::string dirName(const std::string& path);
std::string baseName(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace murkle
