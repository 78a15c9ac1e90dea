// Downloading one remote version: streamed from the presigned URL through the
// decryptor into a ".syncd-" temporary file beside the target, verified (tag, then
// content MAC), and only then renamed into place.

#include <exception>

#include "base/error.h"
#include "crypto/envelope_stream.h"
#include "sync/session.h"

namespace murkle::sync {

namespace {
// Read size for checksums: large enough that system calls do not dominate hashing.
constexpr size_t kReadChunk = 256 * 1024;
}  // namespace

LocalChecksum fileChecksum(const LocalTarget& target, ByteView contentMACKey) {
  LocalChecksum out;
  if (inspect(target).kind != EntryKind::Regular) {
    out.identity = identityOf(target);
    return out;
  }
  struct stat st;
  Fd fd = openRegularForRead(target, &st);
  out.identity = FileIdentity::of(st);
  crypto::ContentMAC mac(contentMACKey);
  out.size = static_cast<int64_t>(readChunks(fd.get(), target.path(), kReadChunk, [&](ByteView b) { mac.update(b); }));
  out.checksum = mac.finishHex();
  out.exists = true;
  return out;
}

config::FileRecord recordFrom(const api::DeltaFile& f, int64_t size, int64_t mtime) {
  config::FileRecord r;
  r.FileID = f.fileId;
  r.PathHashB64 = f.pathHash;
  r.PlaintextChecksum = f.checksum;
  r.SizeBytes = size;
  r.StorageKey = f.storageKey;
  r.UpdatedAt = f.updatedAt;
  r.MtimeUnix = mtime;
  return r;
}

int64_t fileMtime(const LocalTarget& target) {
  try {
    return inspect(target).mtime;
  } catch (const std::exception&) {
    return 0;
  }
}

int64_t Session::writeRemoteVersion(const std::string& cloudPath, const Route& route, const api::DeltaFile& f,
                                    const FileIdentity& expected, LocalTarget* located) {
  api::PresignDownloadResp presigned =
      wrapErrors("presign download", [&] { return client_.PresignDownload(f.storageKey); });
  LocalTarget target = located != nullptr && located->parent.valid()
                           ? std::move(*located)
                           : wrapErrors("mkdir", [&] { return locate(route.folder.LocalPath, route.rel, true); });
  auto temp = wrapErrors("write file", [&] { return std::make_unique<DirAtomicFile>(target, 0600); });

  crypto::ContentMAC mac(keys_.contentMAC);
  std::exception_ptr writeFailure;
  crypto::EnvelopeDecryptor dec(keys_.fileContent, [&](ByteView plain) {
    try {
      temp->write(plain);
    } catch (...) {
      writeFailure = std::current_exception();
      throw;
    }
    mac.update(plain);
  });

  std::exception_ptr sinkFailure;
  try {
    client_.getFromPresigned(presigned.downloadUrl, [&](ByteView chunk) {
      try {
        dec.update(chunk);
      } catch (...) {
        sinkFailure = std::current_exception();
        throw;
      }
    });
  } catch (const std::exception& e) {
    if (writeFailure) wrapErrors("write file", [&] { std::rethrow_exception(writeFailure); });
    if (sinkFailure) throw Error::wrap("decrypt content", e);
    throw Error::wrap("download", e);
  }
  wrapErrors("decrypt content", [&] { dec.finish(); });

  std::string computed = mac.finishHex();
  if (computed != f.checksum) {
    throw Error::wrap(fmt::format("checksum mismatch: server={} decrypted={}", f.checksum, computed),
                      Error("checksum mismatch", Sentinel::ChecksumMismatch));
  }
  if (testHookBeforeReplace) testHookBeforeReplace();
  // Replacing a file must be durable before the rename: a crash must never leave a
  // torn file that the next walk would take for a local edit. A new file can wait for
  // the one flush before the state that records it is saved; so can the rename itself,
  // which the state file's own flush does not cover when the folder is on another
  // file system.
  bool replacing = inspect(target).kind == EntryKind::Regular;
  wrapErrors("write file", [&] { temp->commit(replacing, &expected); });
  noteUnflushedWrite(target.root);

  const auto size = static_cast<int64_t>(dec.plaintextSize());
  state_.set(cloudPath, recordFrom(f, size, fileMtime(target)));
  return size;
}

}  // namespace murkle::sync
