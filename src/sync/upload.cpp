// Uploading one local file. The file is read once per upload: the content MAC, the
// encryption and the SHA-256 of the ciphertext are computed from the same bytes that
// libcurl pulls through the envelope reader, so the recorded checksum is always that
// of the object actually stored, even when the file changes while it is read.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/encoding.h"
#include "base/error.h"
#include "config/canonical.h"
#include "crypto/envelope_stream.h"
#include "sync/conflict_names.h"
#include "sync/session.h"

namespace murkle::sync {

namespace {
constexpr size_t kReadChunk = 256 * 1024;
}  // namespace

Bytes encryptPathBlob(const std::string& cloudPath, ByteView pathEncKey) {
  return crypto::aeadEncrypt(asBytes(config::canonicalPath(cloudPath)), pathEncKey);
}

void Session::uploadIfChanged(const LocalTarget& target, const std::string& cloud) {
  const bool deviceBound = !isDistributableToWindows(cloud);
  if (deviceBound) {
    io_.err << "info: " << cloud << " is device-bound (" << kReasonWindowsIllegal << "): " << kMessageWindowsIllegal
            << "\n";
  }
  struct stat st;
  Fd fd = wrapErrors("read", [&] { return openRegularForRead(target, &st); });
  const auto size = static_cast<uint64_t>(st.st_size);

  auto rec = state_.get(cloud);
  // A different size is a different content; only a same-sized file needs its MAC to
  // tell whether it changed.
  if (rec && rec->SizeBytes == st.st_size) {
    crypto::ContentMAC mac(keys_.contentMAC);
    wrapErrors("read", [&] { readChunks(fd.get(), target.path(), kReadChunk, [&](ByteView b) { mac.update(b); }); });
    if (mac.finishHex() == rec->PlaintextChecksum) {
      if (rec->DeviceBound != deviceBound) rec->DeviceBound = deviceBound;
      return;
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw Error::wrap("read", errnoError("seek", target.path(), errno));
  }

  const std::string base = rec ? rec->PlaintextChecksum : "";
  Bytes pathBlob = wrapErrors("encrypt path", [&] { return encryptPathBlob(cloud, keys_.pathEnc); });
  Bytes pathHash = crypto::hashPath(cloud, keys_.pathHMAC);
  const std::string objectName = Uuid::newV4().str() + ".enc";
  api::PresignUploadResp presigned = wrapErrors("presign upload", [&] { return client_.PresignUpload(objectName); });

  crypto::ContentMAC mac(keys_.contentMAC);
  std::exception_ptr producerFailure;
  auto body = wrapErrors("encrypt", [&] {
    return std::make_unique<crypto::EnvelopeReader>(
        keys_.fileContent,
        [&](uint8_t* buf, size_t max) -> size_t {
          for (;;) {
            ssize_t r = ::read(fd.get(), buf, max);
            if (r >= 0) {
              mac.update(ByteView(buf, static_cast<size_t>(r)));
              return static_cast<size_t>(r);
            }
            if (errno != EINTR) throw errnoError("read", target.path(), errno);
          }
        },
        size);
  });
  try {
    client_.putToPresigned(presigned.uploadUrl, body->size(), [&](uint8_t* buf, size_t max) -> size_t {
      try {
        return body->read(buf, max);
      } catch (...) {
        producerFailure = std::current_exception();
        throw;
      }
    });
  } catch (const std::exception& e) {
    // The file could not be read as it was when the upload began (or changed size).
    if (producerFailure) throw Error::wrap("read", e);
    throw Error::wrap("upload", e);
  }
  const std::string checksum = mac.finishHex();
  // The synced content after all (edited back while it was read, or a record whose
  // size was wrong): nothing to record, but the size is put right so the next walk
  // does not read and send it again.
  if (rec && checksum == rec->PlaintextChecksum) {
    rec->SizeBytes = static_cast<int64_t>(size);
    return;
  }

  api::RecordFileReq req;
  req.encryptedPath = base64Std(pathBlob);
  req.pathHash = base64Std(pathHash);
  req.checksum = checksum;
  req.encryptedChecksum = body->encryptedChecksumHex();
  req.sizeBytes = static_cast<int64_t>(size);
  req.storageKey = presigned.storageKey;
  req.baseChecksum = base;
  req.isConflictCopy = isConflictCopyName(cloud);

  api::RecordFileResp resp;
  try {
    resp = client_.RecordFile(req);
  } catch (const api::ApiError& e) {
    if (e.status() == 409 && e.current()) {
      resolvePushConflict(cloud, *e.current(), FileIdentity::of(st));
      return;
    }
    throw Error::wrap("record file", e);
  } catch (const std::exception& e) {
    throw Error::wrap("record file", e);
  }

  config::FileRecord fresh;
  fresh.FileID = resp.fileId;
  fresh.PathHashB64 = req.pathHash;
  fresh.PlaintextChecksum = checksum;
  fresh.SizeBytes = req.sizeBytes;
  fresh.StorageKey = presigned.storageKey;
  fresh.UpdatedAt = resp.updatedAt;
  fresh.MtimeUnix = fileMtime(target);
  fresh.DeviceBound = deviceBound;
  state_.set(cloud, fresh);
  io_.out << "  pushed " << cloud << " (" << size << " bytes)\n";
}

void Session::resolvePushConflict(const std::string& cloud, const api::DeltaFile& current,
                                  const FileIdentity& uploaded) {
  makeConflictCopy(cloud);
  int64_t n = wrapErrors("adopt server version after conflict", [&] {
    auto route = folders_.split(cloud);
    if (!route) throw Error("no local folder maps this prefix", Sentinel::NoFolderForPrefix);
    return writeRemoteVersion(cloud, *route, current, uploaded);
  });
  io_.out << "  conflict on " << cloud << ": adopted server version (" << n << " bytes)\n";
}

}  // namespace murkle::sync
