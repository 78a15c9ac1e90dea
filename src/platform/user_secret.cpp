#include "platform/user_secret.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/encoding.h"
#include "base/error.h"
#include "base/files.h"
#include "platform/dirs.h"

namespace murkle::platform {

namespace {

void fillRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw errnoError("getrandom", "", errno);
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

// Writes a fresh secret into a file that must not exist yet; false when it does.
bool writeNewSecret(const std::string& path, const Bytes& secret) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw errnoError("open", path, errno);
  }
  try {
    writeAllFd(fd, secret, path);
    if (::fsync(fd) != 0) throw errnoError("sync", path, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    throw errnoError("close", path, e);
  }
  return true;
}

Bytes freshSecret() {
  Bytes secret(kUserSecretSize);
  fillRandom(secret.data(), secret.size());
  return secret;
}

// Creates the file unless another process already has.
void createSecretFile(const std::string& path) {
  uint8_t suffix[6];
  fillRandom(suffix, sizeof suffix);
  std::string temp = joinPath(dirName(path), ".tmp-" + baseName(path) + "." + hexLower(ByteView(suffix, sizeof suffix)));
  Bytes secret = freshSecret();
  bool written = false;
  try {
    written = writeNewSecret(temp, secret);
  } catch (...) {
    secureZero(secret);
    throw;
  }
  secureZero(secret);
  if (!written) throw errnoError("open", temp, EEXIST);
  int rc = ::link(temp.c_str(), path.c_str());
  int e = errno;
  ::unlink(temp.c_str());
  if (rc == 0) {
    try {
      syncDir(dirName(path));
    } catch (const Error&) {
      // The link exists; a directory that cannot be synced is not worth failing for.
    }
    return;
  }
  if (e == EEXIST) return;
  if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS && e != EMLINK) throw errnoError("link", path, e);
  // A file system without hard links: create the file itself exclusively. A reader
  // that catches it half-written waits for it in loadOrCreateUserSecret.
  Bytes direct = freshSecret();
  try {
    writeNewSecret(path, direct);
  } catch (...) {
    secureZero(direct);
    throw;
  }
  secureZero(direct);
}

}  // namespace

std::string userSecretPath() { return joinPath(joinPath(userDataDir(), "murkle"), "user-protect.key"); }

namespace {

// Reads the secret; a missing file is created first when `create` is set.
Bytes readUserSecret(bool create) {
  std::string path = userSecretPath();
  if (create) makeDirs(dirName(path), 0700);
  bool created = false;
  for (int attempt = 0;; ++attempt) {
    std::string content;
    try {
      content = readFile(path);
    } catch (const Error& e) {
      if (!create || !e.is(Sentinel::NotExist) || created) throw;
      createSecretFile(path);
      created = true;
      continue;
    }
    if (content.size() == kUserSecretSize) {
      Bytes secret = toBytes(content);
      secureZero(content.data(), content.size());
      return secret;
    }
    secureZero(content.data(), content.size());
    // Only a file still being written by another process can be short for a moment.
    if (content.size() < kUserSecretSize && attempt < 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      continue;
    }
    throw errorf("user secret {} has wrong length: got {} want {}", path, content.size(), kUserSecretSize);
  }
}

}  // namespace

Bytes loadUserSecret() { return readUserSecret(false); }
Bytes loadOrCreateUserSecret() { return readUserSecret(true); }

}  // namespace murkle::platform
