/*
 * Implements the streaming AES-256-GCM envelope over OpenSSL. EnvelopeReader wraps an
 * EnvelopeEncryptor and hands out nonce, ciphertext and tag in order through a pull-style read(),
 * hashing every output byte. EnvelopeDecryptor takes the envelope in arbitrary pieces, installs
 * the nonce once 12 bytes have arrived, and holds back the last 16 bytes as the possible tag for
 * finish() to check. ContentMAC is a streaming HMAC-SHA-256. Each class refuses use after
 * finishing or after an error.
 */
#include "crypto/envelope_stream.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "crypto/primitives.h"

namespace murkle::crypto {

namespace {

// OpenSSL takes int lengths; larger inputs go in pieces of this size.
constexpr size_t kMaxPiece = size_t{1} << 30;

const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) throw Error("aes-256-gcm is not available");
  return cipher;
}

EVP_MAC* hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw Error("hmac is not available");
  return mac;
}

void checkKey(ByteView key) {
  if (key.size() != kKeySize) throw errorf("aes-256-gcm key must be {} bytes, got {}", kKeySize, key.size());
}

EVP_CIPHER_CTX* newCipherCtx() {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) throw Error("aes-256-gcm: out of memory");
  return ctx;
}

}  // namespace

AuthenticationError::AuthenticationError() : Error("cipher: message authentication failed") {}

std::shared_ptr<const Error> AuthenticationError::clone() const {
  return std::make_shared<AuthenticationError>(*this);
}

// ---- EnvelopeEncryptor ----

EnvelopeEncryptor::EnvelopeEncryptor(ByteView key) {
  checkKey(key);
  // Each encryptor draws a fresh random nonce before the cipher is keyed, and keeps it for its
  // whole lifetime.
  randomFill(nonce_.data(), nonce_.size());
  ctx_ = newCipherCtx();
  if (EVP_EncryptInit_ex(ctx_, aes256gcm(), nullptr, key.data(), nonce_.data()) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    throw Error("aes-256-gcm: cannot initialise encryption");
  }
}

EnvelopeEncryptor::~EnvelopeEncryptor() { EVP_CIPHER_CTX_free(ctx_); }

void EnvelopeEncryptor::encrypt(const uint8_t* in, uint8_t* out, size_t n) {
  if (finished_) throw Error("envelope encryptor used after finish");
  // Splits n into pieces of at most 2^30 bytes because OpenSSL takes int lengths. Both pointers
  // advance by the input piece length.
  while (n > 0) {
    size_t piece = std::min(n, kMaxPiece);
    int len = 0;
    if (EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(piece)) != 1) {
      throw Error("aes-256-gcm: encryption failed");
    }
    in += piece;
    out += piece;
    n -= piece;
  }
}

std::array<uint8_t, kTagSize> EnvelopeEncryptor::finish() {
  if (finished_) throw Error("envelope encryptor used after finish");
  finished_ = true;
  std::array<uint8_t, kTagSize> tag{};
  uint8_t none[16];
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx_, none, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    throw Error("aes-256-gcm: cannot finish encryption");
  }
  return tag;
}

// ---- EnvelopeReader ----

EnvelopeReader::EnvelopeReader(ByteView key, ByteSource source, uint64_t plaintextSize)
    : enc_(key), source_(std::move(source)), plaintextSize_(plaintextSize), remaining_(plaintextSize) {
  sha_ = EVP_MD_CTX_new();
  if (sha_ == nullptr || EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(sha_);
    throw Error("sha256: cannot initialise");
  }
}

EnvelopeReader::~EnvelopeReader() { EVP_MD_CTX_free(sha_); }

size_t EnvelopeReader::read(uint8_t* buf, size_t max) {
  if (stage_ == Stage::Failed) throw Error("envelope reader used after a failure");
  size_t n = 0;
  try {
    while (n < max && stage_ != Stage::Done) n += step(buf + n, max - n);
    // Hashes the bytes as handed out, after in-place encryption, so the checksum covers nonce,
    // ciphertext and tag.
    if (n > 0 && EVP_DigestUpdate(sha_, buf, n) != 1) throw Error("sha256 failed");
    // The digest is finalised once, on the call that reaches Done. Later calls return 0 and find
    // checksum_ already set.
    if (stage_ == Stage::Done && checksum_.empty()) {
      uint8_t digest[32];
      unsigned int len = 0;
      if (EVP_DigestFinal_ex(sha_, digest, &len) != 1) throw Error("sha256 failed");
      checksum_ = hexLower(ByteView(digest, len));
    }
  } catch (...) {
    // Any exception, including one from the source, moves the reader to Failed. After that, every
    // read() call throws.
    stage_ = Stage::Failed;
    throw;
  }
  return n;
}

// One step of the envelope: some of the nonce, one source read, or some of the tag.
size_t EnvelopeReader::step(uint8_t* buf, size_t max) {
  switch (stage_) {
    case Stage::Nonce: {
      ByteView nonce = enc_.nonce();
      size_t k = std::min(max, nonce.size() - pos_);
      std::memcpy(buf, nonce.data() + pos_, k);
      pos_ += k;
      if (pos_ == nonce.size()) {
        pos_ = 0;
        stage_ = Stage::Body;
      }
      return k;
    }
    case Stage::Body: {
      // Once the declared size is reached, one more byte is probed. Any byte means the file grew,
      // so the read fails instead of sending a body longer than announced.
      if (remaining_ == 0) {
        uint8_t extra;
        if (source_(&extra, 1) != 0) {
          throw errorf("plaintext is longer than the declared {} bytes", plaintextSize_);
        }
        tag_ = enc_.finish();
        stage_ = Stage::Tag;
        return 0;
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(max, remaining_));
      size_t got = source_(buf, want);
      // A zero read before the declared size means the source ended early. The message reports how
      // far it got, e.g. "after 700 of 1000".
      if (got == 0) {
        throw errorf("plaintext ended after {} of {} bytes", plaintextSize_ - remaining_, plaintextSize_);
      }
      if (got > want) throw Error("plaintext source returned more bytes than asked for");
      enc_.encrypt(buf, buf, got);
      remaining_ -= got;
      return got;
    }
    case Stage::Tag: {
      size_t k = std::min(max, tag_.size() - pos_);
      std::memcpy(buf, tag_.data() + pos_, k);
      pos_ += k;
      if (pos_ == tag_.size()) stage_ = Stage::Done;
      return k;
    }
    case Stage::Done:
    case Stage::Failed:
      break;
  }
  return 0;
}

std::string EnvelopeReader::encryptedChecksumHex() const {
  if (stage_ != Stage::Done) throw Error("encrypted checksum asked for before the envelope was read to the end");
  return checksum_;
}

// ---- EnvelopeDecryptor ----

EnvelopeDecryptor::EnvelopeDecryptor(ByteView key, ByteSink plaintextSink) : sink_(std::move(plaintextSink)) {
  checkKey(key);
  ctx_ = newCipherCtx();
  // The key goes in now; the nonce follows once its 12 bytes have arrived.
  if (EVP_DecryptInit_ex(ctx_, aes256gcm(), nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    throw Error("aes-256-gcm: cannot initialise decryption");
  }
}

EnvelopeDecryptor::~EnvelopeDecryptor() {
  EVP_CIPHER_CTX_free(ctx_);
  secureZero(out_);
}

void EnvelopeDecryptor::fail() {
  failed_ = true;
  secureZero(out_);
}

void EnvelopeDecryptor::decryptAndEmit(const uint8_t* p, size_t n) {
  // The output buffer is allocated at 64 KiB on the first non-empty input and then reused. It is
  // wiped in fail() and in the destructor.
  if (out_.size() < std::min(n, kStreamChunkSize)) out_.resize(kStreamChunkSize);
  while (n > 0) {
    // Ciphertext goes through in pieces of at most 64 KiB, so each sink call receives at most that
    // much plaintext.
    size_t piece = std::min(n, kStreamChunkSize);
    int len = 0;
    if (EVP_DecryptUpdate(ctx_, out_.data(), &len, p, static_cast<int>(piece)) != 1) {
      throw Error("aes-256-gcm: decryption failed");
    }
    sink_(ByteView(out_.data(), static_cast<size_t>(len)));
    emitted_ += static_cast<uint64_t>(len);
    p += piece;
    n -= piece;
  }
}

void EnvelopeDecryptor::update(ByteView envelopeBytes) {
  if (failed_ || finished_) throw Error("envelope decryptor used after it ended");
  const uint8_t* p = envelopeBytes.data();
  size_t n = envelopeBytes.size();
  try {
    if (nonceLen_ < kNonceSize) {
      size_t k = std::min(n, kNonceSize - nonceLen_);
      std::memcpy(nonce_.data() + nonceLen_, p, k);
      nonceLen_ += k;
      p += k;
      n -= k;
      // The nonce may arrive over several updates, e.g. 5 bytes then 7. It is installed only once
      // all 12 are in.
      if (nonceLen_ == kNonceSize && EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data()) != 1) {
        throw Error("aes-256-gcm: cannot set nonce");
      }
    }
    if (n == 0) return;
    // Keep the last 16 bytes seen back: only finish() knows they are the tag.
    if (n >= kTagSize) {
      // Old tail bytes precede the new input in the stream, so they are decrypted first. Then all
      // but the last 16 new bytes are decrypted, and those last 16 become the new tail.
      decryptAndEmit(tail_.data(), tailLen_);
      decryptAndEmit(p, n - kTagSize);
      std::memcpy(tail_.data(), p + n - kTagSize, kTagSize);
      tailLen_ = kTagSize;
    } else {
      // Short input releases only the oldest bytes that no longer fit in 16. Example: tail 16 plus
      // input 5 gives total 21 and excess 5, so 5 tail bytes are decrypted, 11 shift down, and the
      // 5 new bytes are appended.
      size_t total = tailLen_ + n;
      if (total > kTagSize) {
        size_t excess = total - kTagSize;
        decryptAndEmit(tail_.data(), excess);
        std::memmove(tail_.data(), tail_.data() + excess, tailLen_ - excess);
        tailLen_ -= excess;
      }
      std::memcpy(tail_.data() + tailLen_, p, n);
      tailLen_ += n;
    }
  } catch (...) {
    // Any failure, including an exception from the sink, marks the decryptor failed and wipes its
    // plaintext buffer.
    fail();
    throw;
  }
}

void EnvelopeDecryptor::finish() {
  if (failed_ || finished_) throw Error("envelope decryptor used after it ended");
  // With fewer than 12 bytes in all, no nonce was ever set, so this is reported as too short
  // rather than as an authentication failure.
  if (nonceLen_ < kNonceSize) {
    fail();
    throw Error("ciphertext too short");
  }
  uint8_t none[16];
  int len = 0;
  // An envelope of 12 to 27 bytes leaves fewer than 16 held-back bytes and fails as an
  // authentication error. Otherwise the held-back bytes become the expected tag, and the final
  // call checks it.
  if (tailLen_ < kTagSize ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tail_.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx_, none, &len) != 1) {
    fail();
    throw AuthenticationError();
  }
  finished_ = true;
}

// ---- ContentMAC ----

ContentMAC::ContentMAC(ByteView key) {
  // An empty key still needs a non-null pointer, and this static byte supplies one with length 0.
  static const uint8_t empty = 0;
  ctx_ = EVP_MAC_CTX_new(hmac());
  if (ctx_ == nullptr) throw Error("hmac-sha256: out of memory");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx_, key.empty() ? &empty : key.data(), key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx_);
    throw Error("hmac-sha256: cannot initialise");
  }
}

ContentMAC::~ContentMAC() { EVP_MAC_CTX_free(ctx_); }

void ContentMAC::update(ByteView data) {
  if (finished_) throw Error("content MAC used after finish");
  if (data.empty()) return;
  if (EVP_MAC_update(ctx_, data.data(), data.size()) != 1) throw Error("hmac-sha256 failed");
}

std::string ContentMAC::finishHex() {
  if (finished_) throw Error("content MAC used after finish");
  finished_ = true;
  uint8_t mac[32];
  size_t len = 0;
  if (EVP_MAC_final(ctx_, mac, &len, sizeof mac) != 1) throw Error("hmac-sha256 failed");
  return hexLower(ByteView(mac, len));
}

}  // namespace murkle::crypto
