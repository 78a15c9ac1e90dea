/*
 * Keeps objects as files named by their storage key under the blob directory, and signs object
 * URLs. validStorageKey is checked before any path is built, so pathOf keeps each path to the form
 * "<dir>/<uuid>/<hex>_<name>". An upload writes into a random file in .tmp through a buffer.
 * commit() closes that file and renames it into place without replacing an existing object, and an
 * Upload destroyed without commit deletes its temp file. UrlSigner's HMAC covers method, key and
 * expiry, and verify rejects expired or mismatched signatures.
 */
#include "server/blobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/encoding.h"
#include "base/error.h"
#include "base/files.h"
#include "base/uuid.h"
#include "crypto/primitives.h"

namespace murkle::server {

namespace {

constexpr size_t kMaxFileNameLen = 128;
constexpr size_t kRandomHexLen = 24;

// Buffered upload data reaches the temp file in writes of up to 1 MiB.
constexpr size_t kUploadBuffer = 1u << 20;

bool fileNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool validObjectFileName(std::string_view name) {
  // A leading dot is refused, which rules out "." and "..". With no '/' in the alphabet, a name is
  // always a single path component.
  if (name.empty() || name.size() > kMaxFileNameLen || name.front() == '.') return false;
  for (char c : name) {
    if (!fileNameChar(c)) return false;
  }
  return true;
}

bool validStorageKey(std::string_view key) {
  // <36-char uuid>/<24 hex>_<name>
  if (key.size() < 36 + 1 + kRandomHexLen + 1 + 1) return false;
  Uuid u;
  // Comparing against str() requires the canonical spelling, so two spellings of one uuid cannot
  // name different directories.
  if (!Uuid::tryParse(key.substr(0, 36), u) || u.str() != key.substr(0, 36)) return false;
  if (key[36] != '/') return false;
  std::string_view rest = key.substr(37);
  if (!isLowerHex(rest.substr(0, kRandomHexLen), kRandomHexLen)) return false;
  if (rest[kRandomHexLen] != '_') return false;
  return validObjectFileName(rest.substr(kRandomHexLen + 1));
}

// 12 random bytes give the 24 hex characters; the random part keeps same-named uploads in one
// space apart.
std::string newStorageKey(std::string_view spaceId, std::string_view fileName) {
  return std::string(spaceId) + "/" + hexLower(crypto::randomBytes(kRandomHexLen / 2)) + "_" +
         std::string(fileName);
}

// Expects an already validated key and simply takes its first 36 characters.
std::string spaceOfStorageKey(std::string_view key) { return std::string(key.substr(0, 36)); }

BlobStore::BlobStore(BlobOptions opts) : opts_(std::move(opts)) {
  makeDirs(opts_.dir, 0700);
  tmpDir_ = joinPath(opts_.dir, ".tmp");
  makeDirs(tmpDir_, 0700);
  // Uploads that were cut off by a crash leave temporary files only; drop them.
  if (DIR* d = ::opendir(tmpDir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") ::unlink(joinPath(tmpDir_, name).c_str());
    }
    ::closedir(d);
  }
}

std::string BlobStore::pathOf(std::string_view key) const {
  if (!validStorageKey(key)) throw errorf("invalid storage key");
  return joinPath(opts_.dir, std::string(key));
}

std::unique_ptr<BlobStore::Upload> BlobStore::beginUpload(std::string_view key) {
  std::string final = pathOf(key);
  makeDirs(dirName(final), 0700);
  // O_EXCL makes a clash of random temp names fail the open instead of sharing a file.
  std::string temp = joinPath(tmpDir_, hexLower(crypto::randomBytes(12)));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw errnoError("open", temp, errno);
  return std::make_unique<Upload>(std::move(final), std::move(temp), fd, opts_.fsync);
}

std::unique_ptr<BlobStore::Reader> BlobStore::open(std::string_view key) const {
  std::string path = pathOf(key);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing object yields nullptr; any other open error throws.
    if (errno == ENOENT) return nullptr;
    throw errnoError("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    throw errnoError("stat", path, e);
  }
  return std::make_unique<Reader>(fd, static_cast<int64_t>(st.st_size));
}

bool BlobStore::contains(std::string_view key) const {
  struct stat st;
  return ::stat(pathOf(key).c_str(), &st) == 0;
}

void BlobStore::remove(std::string_view key) {
  std::string path = pathOf(key);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw errnoError("remove", path, errno);
}

BlobStore::Upload::Upload(std::string finalPath, std::string tempPath, int fd, bool fsync)
    : final_(std::move(finalPath)), temp_(std::move(tempPath)), fd_(fd), fsync_(fsync) {}

BlobStore::Upload::~Upload() { abandon(); }

void BlobStore::Upload::write(const char* data, size_t n) {
  if (buf_.capacity() == 0) buf_.reserve(kUploadBuffer);
  size_ += static_cast<int64_t>(n);
  // If the buffer holds 900 KiB and a 200 KiB chunk arrives, the total exceeds 1 MiB, so the
  // buffer is written first. A chunk of 1 MiB or more then goes straight to the file, and the
  // flush keeps byte order. size_ counts every byte passed in.
  if (buf_.size() + n > kUploadBuffer) flush();
  if (n >= kUploadBuffer) {
    writeAllFd(fd_, std::string_view(data, n), temp_);
  } else {
    buf_.insert(buf_.end(), data, data + n);
  }
}

void BlobStore::Upload::flush() {
  writeAllFd(fd_, std::string_view(buf_.data(), buf_.size()), temp_);
  buf_.clear();
}

bool BlobStore::Upload::commit() {
  flush();
  if (fsync_ && ::fsync(fd_) != 0) throw errnoError("sync", temp_, errno);
  // fd_ is cleared before close, so abandon() never closes the descriptor again, even when close
  // throws.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw errnoError("close", temp_, errno);
  // A stored object may be the only copy of a recorded version: never replaced.
  if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {
      abandon();
      return false;
    }
    throw errnoError("rename", final_, errno);
  }
  done_ = true;
  // Syncing the directory makes the rename itself durable.
  if (fsync_) syncDir(dirName(final_));
  return true;
}

void BlobStore::Upload::abandon() {
  if (done_) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
  done_ = true;
}

BlobStore::Reader::~Reader() { ::close(fd_); }

UrlSigner::UrlSigner(Bytes key, std::string baseUrl) : key_(std::move(key)), base_(std::move(baseUrl)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::string UrlSigner::signature(std::string_view method, std::string_view storageKey,
                                 int64_t expires) const {
  // The signed message is the method, key and expiry joined by newlines.
  std::string msg = std::string(method) + "\n" + std::string(storageKey) + "\n" + std::to_string(expires);
  return hexLower(crypto::hmacSha256(key_, asBytes(msg)));
}

std::string UrlSigner::url(std::string_view method, std::string_view storageKey,
                           int64_t expiresUnix) const {
  return base_ + "/v1/blobs/" + std::string(storageKey) + "?expires=" + std::to_string(expiresUnix) +
         "&sig=" + signature(method, storageKey, expiresUnix);
}

bool UrlSigner::verify(std::string_view method, std::string_view storageKey, std::string_view expires,
                       std::string_view sig, int64_t nowUnix) const {
  int64_t exp = 0;
  auto [p, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), exp);
  // An empty or partly numeric expiry such as "17x" fails. An expiry equal to nowUnix is still
  // accepted.
  if (ec != std::errc() || p != expires.data() + expires.size() || expires.empty()) return false;
  if (exp < nowUnix) return false;
  std::string want = signature(method, storageKey, exp);
  // The signature must be the lowercase hex form that signature() produces; uppercase hex does not
  // match.
  return crypto::constantTimeEqual(asBytes(want), asBytes(sig));
}

}  // namespace murkle::server
