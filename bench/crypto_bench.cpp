// Throughput of the streaming envelope and content checksum on 256 MiB in 64 KiB
// chunks, beside `openssl speed` of the same primitives measured in this run, plus the
// process's peak memory and the time of one Argon2id derivation.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "base/error.h"
#include "crypto/envelope.h"
#include "crypto/password_keys.h"
#include "platform/spawn.h"

using namespace murkle;
using namespace murkle::crypto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kTotal = 256ull << 20;
constexpr size_t kChunk = kStreamChunkSize;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mbps(uint64_t bytes, double secs) { return secs > 0 ? bytes / secs / 1e6 : 0; }

long peakRssKiB() {
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// `openssl speed -elapsed -seconds 1 -bytes 65536 -evp ALG`: the 64 KiB figure in MB/s.
double opensslSpeed(const std::string& alg) {
  platform::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto res = platform::runCapture({"openssl", "speed", "-elapsed", "-seconds", "1", "-bytes", "65536", "-evp", alg},
                                  opts);
  if (!res.success()) return 0;
  std::istringstream lines(res.out);
  std::string line;
  double kbps = 0;
  while (std::getline(lines, line)) {
    // Result line: "<name>   1234567.89k" (thousands of bytes per second).
    if (line.empty() || line.back() != 'k') continue;
    auto space = line.find_last_of(' ');
    if (space == std::string::npos) continue;
    try {
      kbps = std::stod(line.substr(space + 1));
    } catch (const std::exception&) {
    }
  }
  return kbps * 1000 / 1e6;
}

void row(const char* what, double ours, double floor, const char* floorName) {
  std::printf("%-40s %9.0f MB/s   %-26s %9.0f MB/s   %5.1f%%\n", what, ours, floorName, floor,
              floor > 0 ? 100.0 * ours / floor : 0.0);
}

}  // namespace

int main() {
  try {
    const double aesFloor = opensslSpeed("aes-256-gcm");
    const double shaFloor = opensslSpeed("sha256");
    // Encrypting and hashing the same bytes one after the other, at openssl's speeds.
    const double uploadFloor = aesFloor > 0 && shaFloor > 0 ? 1.0 / (1.0 / aesFloor + 1.0 / shaFloor) : 0;

    Bytes key = randomBytes(32);
    Bytes plain = randomBytes(kChunk);
    Bytes buf(kChunk);
    std::printf("data: %llu MiB in %zu KiB chunks; peak RSS before: %ld KiB\n\n",
                static_cast<unsigned long long>(kTotal >> 20), kChunk / 1024, peakRssKiB());

    {  // Raw streaming encryption.
      EnvelopeEncryptor enc(key);
      auto t0 = Clock::now();
      for (uint64_t done = 0; done < kTotal; done += kChunk) enc.encrypt(plain.data(), buf.data(), kChunk);
      enc.finish();
      row("stream encrypt (AES-256-GCM)", mbps(kTotal, seconds(Clock::now() - t0)), aesFloor,
          "openssl aes-256-gcm");
    }

    {  // The upload body: encryption plus the running SHA-256 for encrypted_checksum.
      uint64_t left = kTotal;
      EnvelopeReader reader(
          key,
          [&](uint8_t* out, size_t max) {
            size_t n = static_cast<size_t>(std::min<uint64_t>({max, left, kChunk}));
            std::memcpy(out, plain.data(), n);
            left -= n;
            return n;
          },
          kTotal);
      auto t0 = Clock::now();
      uint64_t sent = 0;
      while (size_t n = reader.read(buf.data(), buf.size())) sent += n;
      double secs = seconds(Clock::now() - t0);
      if (sent != reader.size()) throw Error("upload body has the wrong size");
      row("upload body (encrypt + SHA-256)", mbps(kTotal, secs), uploadFloor, "openssl aes-gcm+sha256");
    }

    {  // Streaming decryption; the ciphertext is made chunk by chunk outside the timing.
      EnvelopeEncryptor enc(key);
      uint64_t received = 0;
      EnvelopeDecryptor dec(key, [&](ByteView p) { received += p.size(); });
      dec.update(enc.nonce());
      Clock::duration timed{};
      for (uint64_t done = 0; done < kTotal; done += kChunk) {
        enc.encrypt(plain.data(), buf.data(), kChunk);
        auto t0 = Clock::now();
        dec.update(buf);
        timed += Clock::now() - t0;
      }
      auto tag = enc.finish();
      auto t0 = Clock::now();
      dec.update(ByteView(tag.data(), tag.size()));
      dec.finish();
      timed += Clock::now() - t0;
      if (received != kTotal) throw Error("decrypted size differs");
      row("stream decrypt (AES-256-GCM)", mbps(kTotal, seconds(timed)), aesFloor, "openssl aes-256-gcm");
    }

    {  // Content checksum.
      ContentMAC mac(key);
      auto t0 = Clock::now();
      for (uint64_t done = 0; done < kTotal; done += kChunk) mac.update(plain);
      mac.finishHex();
      row("content MAC (HMAC-SHA-256)", mbps(kTotal, seconds(Clock::now() - t0)), shaFloor, "openssl sha256");
    }

    std::printf("\npeak RSS after streaming %llu MiB four times: %ld KiB\n",
                static_cast<unsigned long long>(kTotal >> 20), peakRssKiB());

    auto t0 = Clock::now();
    PasswordKeys keys = deriveKeys("benchmark password", randomBytes(16));
    std::printf("Argon2id (m=64 MiB, t=3, p=2), one derivation: %.3f s; peak RSS now %ld KiB\n",
                seconds(Clock::now() - t0), peakRssKiB());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
