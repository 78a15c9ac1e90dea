/*
 * Tests the content encryption helpers: subkey derivation from a 32-byte master key, one-shot AEAD
 * envelopes of nonce, body and tag, and the streaming EnvelopeReader and EnvelopeDecryptor, which
 * must produce and accept the same bytes as the one-shot calls. bufferSource, readAll and
 * decryptStreaming drive the streaming types in uneven pieces so chunk and tag boundaries fall in
 * different places. Errors are compared by message text, with kAuthFailed standing for any
 * authentication failure.
 */
#include "crypto/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/encoding.h"

namespace murkle::crypto {
namespace {

// Catches any std::exception and returns what(); a normal return gives "(no error)".
std::string errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

const std::string kAuthFailed = AuthenticationError().text();

// A plaintext source over a buffer that hands out at most `piece` bytes per call.
ByteSource bufferSource(const Bytes& data, size_t piece) {
  // The position lives in a shared_ptr because the lambda is not mutable and may be copied into
  // ByteSource, and every copy must advance one counter; data is held by reference and must
  // outlive the source, which returns 0 at the end.
  auto pos = std::make_shared<size_t>(0);
  return [&data, piece, pos](uint8_t* buf, size_t max) {
    size_t n = std::min({max, piece, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// Reads at most max bytes per call until read returns 0, which marks the end.
Bytes readAll(EnvelopeReader& reader, size_t max) {
  Bytes out;
  Bytes buf(max);
  while (size_t n = reader.read(buf.data(), buf.size())) out.insert(out.end(), buf.begin(), buf.begin() + n);
  return out;
}

Bytes decryptStreaming(ByteView envelope, ByteView key, size_t piece, size_t* largestOut = nullptr) {
  Bytes plain;
  // The sink receives each released plaintext piece; largestOut keeps the biggest one seen.
  EnvelopeDecryptor dec(key, [&](ByteView p) {
    if (largestOut) *largestOut = std::max(*largestOut, p.size());
    plain.insert(plain.end(), p.begin(), p.end());
  });
  for (size_t i = 0; i < envelope.size(); i += piece) {
    dec.update(envelope.subspan(i, std::min(piece, envelope.size() - i)));
  }
  dec.finish();
  // plaintextSize must equal the total handed to the sink.
  EXPECT_EQ(dec.plaintextSize(), plain.size());
  return plain;
}

TEST(Subkeys, LengthCheckedDeterministicAndDistinct) {
  // Lengths one either side of 32 are rejected with the same message.
  EXPECT_EQ(errorText([] { deriveSubkeys(Bytes(31)); }), "master key must be 32 bytes");
  EXPECT_EQ(errorText([] { deriveSubkeys(Bytes(33)); }), "master key must be 32 bytes");

  Bytes master = randomBytes(32);
  SubKeys a = deriveSubkeys(master);
  SubKeys b = deriveSubkeys(master);
  // The four subkeys must all differ, be 32 bytes each and come out the same on every call for one
  // master key.
  std::set<Bytes> distinct{a.fileContent, a.pathEnc, a.pathHMAC, a.contentMAC};
  EXPECT_EQ(distinct.size(), 4u);
  for (const Bytes& k : distinct) EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(a.fileContent, b.fileContent);
  EXPECT_EQ(a.pathEnc, b.pathEnc);
  EXPECT_EQ(a.pathHMAC, b.pathHMAC);
  EXPECT_EQ(a.contentMAC, b.contentMAC);
  // fileContent is HKDF-SHA256 of the master with an empty salt and the files/v1/content label, 32
  // bytes long.
  EXPECT_EQ(a.fileContent, hkdfSha256(master, {}, "files/v1/content", 32));
}

TEST(Envelope, OneShotShapesAndFreshNonces) {
  Bytes key = randomBytes(32);
  for (size_t n : {0u, 1u, 100u}) {
    Bytes plain = randomBytes(n);
    Bytes first = aeadEncrypt(plain, key);
    Bytes second = aeadEncrypt(plain, key);
    // Each envelope is 28 bytes longer than its plaintext, e.g. 0 gives 28 and 100 gives 128; two
    // calls on one input differ, so each draws a new nonce.
    EXPECT_EQ(first.size(), n + 28);
    EXPECT_NE(first, second);
    EXPECT_EQ(aeadDecrypt(first, key), plain);
    EXPECT_EQ(aeadDecrypt(second, key), plain);
  }
  // contentMACHex accepts empty input and gives the lowercase hex of HMAC-SHA256 over nothing.
  EXPECT_EQ(contentMACHex({}, key), hexLower(hmacSha256(key, {})));
}

TEST(Envelope, ShortWrongKeyAndAlteredEnvelopesFail) {
  Bytes key = randomBytes(32);
  EXPECT_EQ(errorText([&] { aeadDecrypt(Bytes(11), key); }), "ciphertext too short");
  EXPECT_EQ(errorText([&] { aeadDecrypt(Bytes(), key); }), "ciphertext too short");
  // Below 12 bytes input is refused as too short; from 12 to 27 it gets as far as authentication,
  // which fails.
  for (size_t n = 12; n <= 27; ++n) EXPECT_EQ(errorText([&] { aeadDecrypt(Bytes(n), key); }), kAuthFailed) << n;

  SubKeys keys = deriveSubkeys(randomBytes(32));
  Bytes envelope = aeadEncrypt(asBytes("docs/a.txt"), keys.fileContent);
  EXPECT_EQ(errorText([&] { aeadDecrypt(envelope, keys.pathEnc); }), kAuthFailed);
  // Flipping any one of the 8 bits in any byte of the 38-byte envelope (10 plaintext bytes plus
  // 28) must fail authentication: 304 cases.
  for (size_t i = 0; i < envelope.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes altered = envelope;
      altered[i] ^= static_cast<uint8_t>(1 << bit);
      ASSERT_THROW(aeadDecrypt(altered, keys.fileContent), AuthenticationError) << i << "/" << bit;
    }
  }
  EXPECT_EQ(errorText([&] { aeadDecrypt(envelope, Bytes(16)); }), "aes-256-gcm key must be 32 bytes, got 16");
}

TEST(EnvelopeStreaming, InteroperatesWithOneShotAtChunkBoundaries) {
  Bytes key = randomBytes(32);
  const size_t chunk = kStreamChunkSize;
  // Sizes right around kStreamChunkSize plus a multi-MiB length that is no multiple of it exercise
  // the chunk edges.
  for (size_t n : {size_t{0}, size_t{1}, chunk - 1, chunk, chunk + 1, size_t{3 * 1024 * 1024 + 7}}) {
    Bytes plain = randomBytes(n);

    // Stream out, open in one piece: several read sizes and source piece sizes.
    for (auto [readMax, sourcePiece] : {std::pair<size_t, size_t>{chunk, chunk}, {1000, 333}, {1 << 20, 7000}}) {
      EnvelopeReader reader(key, bufferSource(plain, sourcePiece), plain.size());
      // The reader knows its full output size, n + 28, before anything is read.
      EXPECT_EQ(reader.size(), n + 28);
      Bytes envelope = readAll(reader, readMax);
      ASSERT_TRUE(reader.done());
      EXPECT_EQ(envelope.size(), reader.size());
      // The checksum covers exactly the bytes handed out.
      EXPECT_EQ(reader.encryptedChecksumHex(), sha256Hex(envelope));
      EXPECT_EQ(aeadDecrypt(envelope, key), plain) << n << " " << readMax;
    }

    // One piece in, streamed out, fed in pieces around the tag and chunk sizes.
    Bytes envelope = aeadEncrypt(plain, key);
    // Pieces of 5, 16 and 17 bytes sit around the 16-byte tag; chunk + 3 and 4 MiB cross chunk
    // edges.
    for (size_t piece : {size_t{5}, size_t{16}, size_t{17}, chunk, chunk + 3, size_t{1} << 22}) {
      if (n > chunk + 1 && piece < 100) continue;  // byte-sized feeding of MiBs only adds time
      size_t largest = 0;
      EXPECT_EQ(decryptStreaming(envelope, key, piece, &largest), plain) << n << " " << piece;
      // No single sink call may exceed one chunk, however large the pieces fed in.
      EXPECT_LE(largest, chunk);
    }
  }
}

TEST(EnvelopeStreaming, SmallReadsWalkNonceBodyAndTag) {
  Bytes key = randomBytes(32);
  Bytes plain = toBytes("hello, world");
  EnvelopeReader reader(key, bufferSource(plain, 100), plain.size());
  // One-byte reads walk the 40-byte envelope of the 12-byte plaintext through every part.
  Bytes envelope = readAll(reader, 1);
  EXPECT_EQ(decryptStreaming(envelope, key, 1), plain);
  // Once done, further reads return 0 rather than throwing.
  EXPECT_EQ(reader.read(envelope.data(), 10), 0u);
}

TEST(EnvelopeStreaming, TamperedOrTruncatedFailsOnlyAtFinish) {
  Bytes key = randomBytes(32);
  Bytes plain = randomBytes(200 * 1024);
  Bytes envelope = aeadEncrypt(plain, key);

  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  Bytes flipped = envelope;
  // The flipped byte lies in the middle of the 200 KiB body.
  flipped[100 * 1024] ^= 0x40;
  Bytes badTag = envelope;
  badTag.back() ^= 1;
  const Case cases[] = {
      {"flipped body byte", flipped, kAuthFailed},
      {"flipped tag", badTag, kAuthFailed},
      {"last byte missing", Bytes(envelope.begin(), envelope.end() - 1), kAuthFailed},
      {"tag missing", Bytes(envelope.begin(), envelope.end() - 16), kAuthFailed},
      {"nonce and part of the tag", Bytes(envelope.begin(), envelope.begin() + 20), kAuthFailed},
      {"part of the nonce", Bytes(envelope.begin(), envelope.begin() + 11), "ciphertext too short"},
      {"nothing", Bytes(), "ciphertext too short"},
  };
  for (const auto& c : cases) {
    size_t emitted = 0;
    EnvelopeDecryptor dec(key, [&](ByteView p) { emitted += p.size(); });
    // update is expected not to throw for any of these inputs; each error is held back until
    // finish.
    for (size_t i = 0; i < c.bytes.size(); i += 4096) {
      dec.update(ByteView(c.bytes).subspan(i, std::min<size_t>(4096, c.bytes.size() - i)));
    }
    EXPECT_EQ(errorText([&] { dec.finish(); }), c.error) << c.name;
    // Refuses to go on after the failure.
    EXPECT_THROW(dec.update(ByteView(envelope).first(1)), Error) << c.name;
    EXPECT_THROW(dec.finish(), Error) << c.name;
    // Emitted bytes are checked only for inputs of at most 28 bytes, which hold no body.
    if (c.bytes.size() <= 28) {
      EXPECT_EQ(emitted, 0u) << c.name;
    }
    // The one-shot call must report the same error as the stream.
    EXPECT_EQ(errorText([&] { aeadDecrypt(c.bytes, key); }), c.error) << c.name;
  }
}

TEST(EnvelopeStreaming, SinkErrorsPropagateAndEndTheDecryptor) {
  Bytes key = randomBytes(32);
  Bytes envelope = aeadEncrypt(randomBytes(1000), key);
  // The sink's exception passes out of update unchanged, and the decryptor then refuses finish.
  EnvelopeDecryptor dec(key, [](ByteView) { throw Error("write temp: no space left on device"); });
  EXPECT_EQ(errorText([&] { dec.update(envelope); }), "write temp: no space left on device");
  EXPECT_THROW(dec.finish(), Error);
}

TEST(EnvelopeStreaming, ReaderRefusesSourceOfTheWrongLength) {
  Bytes key = randomBytes(32);
  Bytes ten = randomBytes(10);
  Bytes buf(1024);

  Bytes five(ten.begin(), ten.begin() + 5);
  EnvelopeReader shorter(key, bufferSource(five, 100), 10);
  // A source that ends early fails with both counts, 5 of 10, and the reader stays failed: later
  // reads and the checksum throw.
  EXPECT_EQ(errorText([&] { shorter.read(buf.data(), buf.size()); }), "plaintext ended after 5 of 10 bytes");
  EXPECT_THROW(shorter.read(buf.data(), buf.size()), Error);
  EXPECT_THROW(shorter.encryptedChecksumHex(), Error);

  Bytes longer = randomBytes(11);
  EnvelopeReader longerReader(key, bufferSource(longer, 100), 10);
  // A source with an 11th byte is refused once it produces more than the declared 10.
  EXPECT_EQ(errorText([&] { readAll(longerReader, 1024); }), "plaintext is longer than the declared 10 bytes");

  // An exception from the source passes through read unchanged.
  EnvelopeReader thrower(key, [](uint8_t*, size_t) -> size_t { throw Error("read a.txt: input/output error"); }, 10);
  EXPECT_EQ(errorText([&] { readAll(thrower, 1024); }), "read a.txt: input/output error");
}

TEST(PathHash, EverySpellingOfOnePathHashesAlike) {
  Bytes key = randomBytes(32);
  Bytes expected = hmacSha256(key, asBytes("docs/r\xc3\xa9sum\xc3\xa9.txt"));
  // Case, backslash versus slash and the precomposed or combining accent form all hash like the
  // lowercase precomposed path.
  for (std::string spelling : {"Docs/R\xc3\xa9sum\xc3\xa9.txt", "docs\\R\xc3\x89SUM\xc3\x89.TXT",
                               "Docs/Re\xcc\x81sume\xcc\x81.txt"}) {
    EXPECT_EQ(hashPath(spelling, key), expected) << spelling;
  }
  EXPECT_NE(hashPath("docs/resume.txt", key), expected);
  // Standard base64 of a 32-byte HMAC is 44 characters: 11 groups of 4 with one padding character.
  EXPECT_EQ(base64Std(expected).size(), 44u);
}

}  // namespace
}  // namespace murkle::crypto
