#pragma once
// Object storage on the local disk and the presigned URLs that grant access to one
// object for one method until an expiry time. An upload becomes visible only when it
// is complete (temp file, optional fsync, rename).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace murkle::server {

// Storage keys look like "<space uuid>/<24 hex>_<file name>"; the file name is the
// one the client asked for, restricted to a safe alphabet.
bool validObjectFileName(std::string_view name);
bool validStorageKey(std::string_view key);
std::string newStorageKey(std::string_view spaceId, std::string_view fileName);
// The namespace (space id) a valid storage key belongs to.
std::string spaceOfStorageKey(std::string_view key);

struct BlobOptions {
  std::string dir;
  bool fsync = true;
};

class BlobStore {
 public:
  explicit BlobStore(BlobOptions opts);

  // An upload in progress: write chunks, then commit() makes the object visible under
  // its key. Destroying an uncommitted upload removes the temporary file. Objects are
  // written once: commit() never replaces one that exists (it answers false).
  class Upload {
   public:
    Upload(std::string finalPath, std::string tempPath, int fd, bool fsync);
    ~Upload();
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    void write(const char* data, size_t n);
    bool commit();
    int64_t size() const { return size_; }

   private:
    void abandon();
    void flush();
    std::string final_, temp_;
    int fd_;
    bool fsync_;
    int64_t size_ = 0;
    bool done_ = false;
    // Bodies arrive in small pieces; they reach the file in large writes.
    std::vector<char> buf_;
  };

  // An object opened for reading; the size is taken at open time.
  class Reader {
   public:
    Reader(int fd, int64_t size) : fd_(fd), size_(size) {}
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    int64_t size() const { return size_; }
    int fd() const { return fd_; }

   private:
    int fd_;
    int64_t size_;
  };

  std::unique_ptr<Upload> beginUpload(std::string_view key);
  // nullptr when the object does not exist.
  std::unique_ptr<Reader> open(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Removes an object; a missing object is not an error.
  void remove(std::string_view key);

 private:
  std::string pathOf(std::string_view key) const;
  BlobOptions opts_;
  std::string tmpDir_;
};

// HMAC-signed object URLs: {base}/v1/blobs/{key}?expires={unix}&sig={hex}. The
// signature covers the method, the key and the expiry.
class UrlSigner {
 public:
  UrlSigner(Bytes key, std::string baseUrl);
  std::string url(std::string_view method, std::string_view storageKey, int64_t expiresUnix) const;
  bool verify(std::string_view method, std::string_view storageKey, std::string_view expires,
              std::string_view sig, int64_t nowUnix) const;

 private:
  std::string signature(std::string_view method, std::string_view storageKey, int64_t expires) const;
  Bytes key_;
  std::string base_;
};

}  // namespace murkle::server
