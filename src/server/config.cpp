/*
 * Turns the serve command's flags into ServerOptions, rejecting bad addresses and out-of-range
 * values, and derives the server's keys. loadServerKeys reads a 32-byte secret from the data
 * directory, creating it on first use. It then expands the secret with HKDF into three 32-byte
 * keys, one per label, and zeroes the raw secret afterwards.
 */
#include "server/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/error.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/quote.h"
#include "crypto/primitives.h"
#include "platform/dirs.h"

namespace murkle::server {

namespace {
constexpr size_t kSecretSize = 32;

Bytes readOrCreateSecret(const std::string& path) {
  // O_EXCL decides between creating and reading. If the file exists, the open fails with EEXIST
  // and the stored secret is read instead, so an existing secret is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    Bytes secret = crypto::randomBytes(kSecretSize);
    bool ok = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
              ::fsync(fd) == 0;
    // errno is saved before close can change it.
    int e = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(path.c_str());
      throw errnoError("write", path, e);
    }
    return secret;
  }
  if (errno != EEXIST) throw errnoError("create", path, errno);
  std::string data = readFile(path);
  if (data.size() != kSecretSize) {
    throw errorf("server secret {} has wrong length: got {} want {}", path, data.size(), kSecretSize);
  }
  return toBytes(data);
}
}  // namespace

std::string defaultDataDir() { return joinPath(platform::userDataDir(), "murkle-server"); }

void parseListenAddress(const std::string& text, std::string& host, int& port) {
  // Splits at the last colon. "[::1]:8080" gives "[::1]" and 8080, and the brackets are then
  // stripped to "::1". An unbracketed "::1:8080" also parses, as host "::1".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw errorf("invalid listen address {}: want HOST:PORT", goQuote(text));
  std::string h = text.substr(0, colon);
  std::string p = text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int value = -1;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // Port 0 is allowed and means a free port. "80x", "-1" and 70000 are refused.
  if (h.empty() || p.empty() || ec != std::errc() || end != p.data() + p.size() || value < 0 ||
      value > 65535) {
    throw errorf("invalid listen address {}: want HOST:PORT", goQuote(text));
  }
  host = h;
  port = value;
}

ServerOptions parseServeFlags(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("murkle-server", ErrorMode::ExitOnError, io.err);
  auto& listen = fs.stringFlag("listen", "127.0.0.1:8080", "address to listen on as HOST:PORT (port 0 picks a free port)");
  auto& objects = fs.stringFlag("objects-listen", "",
                                "address of the object endpoint behind presigned URLs (default: the API host, port + 1)");
  auto& data = fs.stringFlag("data", "", "data directory (default $XDG_DATA_HOME/murkle-server)");
  auto& publicUrl = fs.stringFlag("public-url", "",
                                  "base URL that clients reach the object endpoint at, used in presigned URLs (default: as bound)");
  auto& noFsync = fs.boolFlag("no-fsync", false,
                              "do not fsync objects and the database before acknowledging (test and benchmark rigs only)");
  auto& maxBlob = fs.intFlag("max-blob-bytes", int64_t{5} << 30, "largest object an upload may store");
  auto& gcGrace = fs.durationFlag("gc-grace", std::chrono::hours(1),
                                  "age below which an unreferenced object is not collected");
  auto& threads = fs.intFlag("threads", 8, "request worker threads");
  fs.parse(args);
  // Positional arguments are not accepted; usage is printed and the process exits with code 2.
  if (fs.nArg() > 0) {
    io.err << "murkle-server: unexpected argument " << fs.arg(0) << "\n";
    fs.printUsage();
    throw ExitRequest{2};
  }

  ServerOptions o;
  parseListenAddress(listen, o.host, o.port);
  // Without --objects-listen, objectsHost stays empty and objectsPort stays -1, which
  // ApiServer::bind resolves to its defaults.
  if (!objects.empty()) parseListenAddress(objects, o.objectsHost, o.objectsPort);
  o.dataDir = data.empty() ? defaultDataDir() : data;
  o.publicUrl = publicUrl;
  while (!o.publicUrl.empty() && o.publicUrl.back() == '/') o.publicUrl.pop_back();
  o.fsync = !noFsync;
  if (maxBlob <= 0) throw Error("--max-blob-bytes must be positive");
  o.maxBlobBytes = maxBlob;
  if (gcGrace.count() < 0) throw Error("--gc-grace must not be negative");
  // The grace period is truncated to whole seconds.
  o.gcGrace = std::chrono::duration_cast<std::chrono::seconds>(gcGrace);
  if (threads < 1 || threads > 256) throw Error("--threads must be between 1 and 256");
  o.threads = static_cast<int>(threads);
  return o;
}

ServerKeys loadServerKeys(const std::string& dataDir) {
  makeDirs(dataDir, 0700);
  Bytes secret = readOrCreateSecret(joinPath(dataDir, "server.secret"));
  ServerKeys k;
  // Distinct info labels give distinct keys from one secret. Changing a label changes its key, so
  // earlier signatures or seals made with the old key no longer verify or open.
  k.presign = crypto::hkdfSha256(secret, {}, "murkle-server/v1/presign", 32);
  k.fakeSalt = crypto::hkdfSha256(secret, {}, "murkle-server/v1/fake-salt", 32);
  k.totpSeal = crypto::hkdfSha256(secret, {}, "murkle-server/v1/totp-seal", 32);
  secureZero(secret);
  return k;
}

}  // namespace murkle::server
