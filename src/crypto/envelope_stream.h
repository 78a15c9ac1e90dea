#pragma once
// The AEAD envelope in pieces, so file contents never have to fit in memory.
//
// Layout (the one ciphertext layout of the program): 12-byte random nonce, then the
// AES-256-GCM ciphertext (as long as the plaintext), then the 16-byte tag; no
// associated data. The streaming classes here and the one-shot aeadEncrypt /
// aeadDecrypt of envelope.h produce and accept exactly the same bytes.
//
// Upload (pull model, fits libcurl's read callback):
//
//   ContentMAC mac(keys.contentMAC);
//   EnvelopeReader body(keys.fileContent,
//                       [&](uint8_t* buf, size_t max) {
//                         size_t n = file.read(buf, max);   // 0 at end of file
//                         mac.update(ByteView(buf, n));
//                         return n;
//                       },
//                       plaintextSize);
//   putToPresigned(url, body.size(), [&](uint8_t* b, size_t m) { return body.read(b, m); });
//   checksum = mac.finishHex();  encryptedChecksum = body.encryptedChecksumHex();
//
// Download (push model):
//
//   EnvelopeDecryptor dec(keys.fileContent, [&](ByteView p) { temp.write(p); mac.update(p); });
//   getFromPresigned(url, [&](ByteView c) { dec.update(c); });
//   dec.finish();   // only now is the plaintext authentic
//
// The decryptor necessarily hands out plaintext before it has seen the tag. Callers
// write it to a temporary file and use it (rename into place, trust its checksum)
// only after finish() has returned; when finish() or update() throws, the temporary
// file is discarded.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;
struct evp_md_ctx_st;

namespace murkle::crypto {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kEnvelopeOverhead = kNonceSize + kTagSize;
// The piece size the streaming classes work in, and a good read size for callers.
constexpr size_t kStreamChunkSize = 64 * 1024;

// The cipher's authentication failure: wrong key, altered bytes, or an envelope too
// short to hold a tag. Callers wrap it in their own words and may find<>() it.
class AuthenticationError : public Error {
 public:
  AuthenticationError();
  std::shared_ptr<const Error> clone() const override;
};

// Consumer of output pieces. May throw; the exception propagates to the caller.
using ByteSink = std::function<void(ByteView)>;
// Producer: fills up to `max` bytes of `buf` and returns how many; 0 means the end.
using ByteSource = std::function<size_t(uint8_t* buf, size_t max)>;

// Envelope size for a plaintext of the given size.
constexpr uint64_t envelopeSize(uint64_t plaintextSize) { return plaintextSize + kEnvelopeOverhead; }

// The low-level encryptor: a fresh random nonce, then any number of encrypt() calls,
// then finish() for the tag. The envelope is nonce() + all ciphertext + the tag.
class EnvelopeEncryptor {
 public:
  // Throws when the key is not 32 bytes.
  explicit EnvelopeEncryptor(ByteView key);
  ~EnvelopeEncryptor();
  EnvelopeEncryptor(const EnvelopeEncryptor&) = delete;
  EnvelopeEncryptor& operator=(const EnvelopeEncryptor&) = delete;

  ByteView nonce() const { return ByteView(nonce_.data(), nonce_.size()); }
  // Encrypts n bytes; `out` may equal `in`.
  void encrypt(const uint8_t* in, uint8_t* out, size_t n);
  // Ends the stream and returns the tag; encrypt() may not be called afterwards.
  std::array<uint8_t, kTagSize> finish();

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
  std::array<uint8_t, kNonceSize> nonce_{};
  bool finished_ = false;
};

// Upload body: reads the plaintext from `source` and hands out the whole envelope
// (nonce, ciphertext, tag) through read(), keeping a SHA-256 of every byte handed out
// for the `encrypted_checksum`. The source must deliver exactly `plaintextSize` bytes:
// fewer or more (a file that changed while it was read) fails read() instead of
// sending a body that disagrees with its declared length.
class EnvelopeReader {
 public:
  EnvelopeReader(ByteView key, ByteSource source, uint64_t plaintextSize);
  ~EnvelopeReader();
  EnvelopeReader(const EnvelopeReader&) = delete;
  EnvelopeReader& operator=(const EnvelopeReader&) = delete;

  // Exact number of bytes read() hands out in all: 12 + plaintext size + 16.
  uint64_t size() const { return envelopeSize(plaintextSize_); }
  // Fills up to `max` (> 0) bytes; returns 0 once the whole envelope has been handed
  // out. Errors of the source propagate unchanged and end the reader.
  size_t read(uint8_t* buf, size_t max);
  bool done() const { return stage_ == Stage::Done; }
  // Lower-case hex SHA-256 of the envelope; throws until done().
  std::string encryptedChecksumHex() const;

 private:
  enum class Stage { Nonce, Body, Tag, Done, Failed };
  size_t step(uint8_t* buf, size_t max);
  EnvelopeEncryptor enc_;
  ByteSource source_;
  uint64_t plaintextSize_;
  uint64_t remaining_;
  Stage stage_ = Stage::Nonce;
  size_t pos_ = 0;  // position inside the nonce or the tag
  std::array<uint8_t, kTagSize> tag_{};
  evp_md_ctx_st* sha_ = nullptr;
  std::string checksum_;
};

// Download side: update() with envelope pieces of any size hands plaintext pieces to
// the sink (never more than kStreamChunkSize at a time); finish() checks the tag.
// Errors: "ciphertext too short" (under 12 bytes in all) and AuthenticationError.
// After any error the decryptor refuses further use.
class EnvelopeDecryptor {
 public:
  EnvelopeDecryptor(ByteView key, ByteSink plaintextSink);
  ~EnvelopeDecryptor();
  EnvelopeDecryptor(const EnvelopeDecryptor&) = delete;
  EnvelopeDecryptor& operator=(const EnvelopeDecryptor&) = delete;

  void update(ByteView envelopeBytes);
  void finish();
  // Plaintext bytes handed to the sink so far.
  uint64_t plaintextSize() const { return emitted_; }

 private:
  void decryptAndEmit(const uint8_t* p, size_t n);
  void fail();

  ByteSink sink_;
  evp_cipher_ctx_st* ctx_ = nullptr;
  std::array<uint8_t, kNonceSize> nonce_{};
  size_t nonceLen_ = 0;
  // The last (up to) 16 bytes seen: they may be the tag, so they are held back.
  std::array<uint8_t, kTagSize> tail_{};
  size_t tailLen_ = 0;
  Bytes out_;
  uint64_t emitted_ = 0;
  bool failed_ = false;
  bool finished_ = false;
};

// Streaming HMAC-SHA-256 in the content checksum's form (64 lower-case hex chars).
class ContentMAC {
 public:
  explicit ContentMAC(ByteView key);
  ~ContentMAC();
  ContentMAC(const ContentMAC&) = delete;
  ContentMAC& operator=(const ContentMAC&) = delete;

  void update(ByteView data);
  // The checksum; update() may not be called afterwards.
  std::string finishHex();

 private:
  evp_mac_ctx_st* ctx_ = nullptr;
  bool finished_ = false;
};

}  // namespace murkle::crypto
