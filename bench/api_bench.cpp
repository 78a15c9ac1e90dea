// Streamed presigned PUT and GET of 1 GiB through a local HTTP server, beside the
// `curl` program moving the same bytes to the same server in this run, plus the
// process's peak memory after a 64 MiB and after a 1 GiB transfer (it must not grow
// with the body size).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "api/client.h"
#include "base/error.h"
#include "platform/spawn.h"

using namespace murkle;
using Clock = std::chrono::steady_clock;

namespace {

// The two body sizes whose peak RSS readings are compared: 64 << 20 is 67,108,864 bytes and 1 <<
// 30 is 1,073,741,824 bytes.
constexpr uint64_t kSmall = 64ull << 20;
constexpr uint64_t kLarge = 1ull << 30;
// Each call of the GET content provider writes at most this many bytes (1 MiB) from one shared
// buffer of zeros.
constexpr size_t kServeChunk = 1 << 20;

// Decimal megabytes per second, and 0 when no time elapsed, so nothing is divided by zero. For
// example, 1,073,741,824 bytes in 2 s gives about 536.9 MB/s.
double mbps(uint64_t bytes, double secs) { return secs > 0 ? bytes / secs / 1e6 : 0; }

// ru_maxrss is a high-water mark for the whole process, so each later reading includes the peaks
// of every transfer before it.
long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Discards PUT bodies as they arrive and streams GET bodies of the size in the path.
class LocalStore {
 public:
  LocalStore() {
    // Static, so the capture-less provider lambda can reach it, and it lives as long as the server
    // does.
    static const std::string zeros(kServeChunk, '\0');
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_timeout(1);
    // The content reader hands the body over in pieces, and the callback returns true to keep
    // reading while keeping nothing, so the server holds no whole body in memory.
    server_.Put("/obj/.*", [](const httplib::Request&, httplib::Response&,
                              const httplib::ContentReader& reader) {
      reader([](const char*, size_t) { return true; });
    });
    // The GET size comes from the digits in the path. Each provider call writes at most 1 MiB, so
    // a 64 MiB body needs at least 64 calls.
    server_.Get(R"(/obj/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      uint64_t size = std::stoull(req.matches[1]);
      res.set_content_provider(size, "application/octet-stream",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 sink.write(zeros.data(), std::min(length, kServeChunk));
                                 return true;
                               });
    });
    // Binding before the listen thread starts means port_ is known when the constructor returns.
    // The wait loop below keeps the first request from arriving before the server listens.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalStore() {
    // stop() makes listen_after_bind return, so the join below can finish.
    server_.stop();
    thread_.join();
  }
  // The number in the path is the length a GET serves. The PUT handler ignores it.
  std::string url(uint64_t size) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/obj/" + std::to_string(size);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

double clientPut(const api::Client& c, const std::string& url, uint64_t size) {
  uint64_t left = size;
  auto start = Clock::now();
  // The producer zero-fills min(max, left) bytes and counts left down, so in total it never
  // supplies more than size bytes. The timing covers the whole request.
  c.putToPresigned(url, size, [&](uint8_t* buf, size_t max) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(max, left));
    std::memset(buf, 0, n);
    left -= n;
    return n;
  });
  return mbps(size, std::chrono::duration<double>(Clock::now() - start).count());
}

double clientGet(const api::Client& c, const std::string& url, uint64_t size) {
  uint64_t got = 0;
  auto start = Clock::now();
  c.getFromPresigned(url, [&](ByteView chunk) { got += chunk.size(); });
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // The byte count is checked after the timing, so a short or long body throws instead of giving a
  // speed.
  if (got != size) throw errorf("GET returned {} of {} bytes", got, size);
  return mbps(size, secs);
}

// curl's own figure in bytes per second, as MB/s.
double curlSpeed(const std::vector<std::string>& args) {
  // -s hides progress and -S keeps error messages. The body goes to /dev/null, so stdout holds
  // only the -w figure.
  std::vector<std::string> argv = {"curl", "-s", "-S", "-o", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = platform::runCapture(argv, {.timeout = std::chrono::minutes(2)});
  if (!res.success()) throw errorf("curl: {}: {}", res.describe(), res.err);
  // curl reports bytes per second, and dividing by 1e6 gives MB/s. Output that does not parse
  // gives 0.
  return std::strtod(res.out.c_str(), nullptr) / 1e6;
}

}  // namespace

int main() {
  try {
    LocalStore store;
    // Only the presigned calls are used, and each one gets a full URL from store.url().
    api::Client client("http://127.0.0.1:1");

    // A sparse file of zeros for curl to upload: the same bytes our producer sends.
    char tmpl[] = "/tmp/murkle-api-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    // ftruncate on the new empty file gives it 1 GiB of zeros without writing them. The check
    // stops at fd < 0 before it calls ftruncate.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kLarge)) != 0) throw Error("create upload file");
    close(fd);
    std::string bigFile = tmpl;

    // The small transfers run first, so rssSmall is the peak before any 1 GiB body. rssLarge -
    // rssSmall is then the growth caused by the large transfers.
    double smallPut = clientPut(client, store.url(kSmall), kSmall);
    double smallGet = clientGet(client, store.url(kSmall), kSmall);
    long rssSmall = peakRssKiB();

    double put = clientPut(client, store.url(kLarge), kLarge);
    double get = clientGet(client, store.url(kLarge), kLarge);
    long rssLarge = peakRssKiB();

    // An empty Expect header stops curl from waiting for 100-continue before it sends. -T makes
    // the request a PUT of the sparse file to the same URL the client used.
    double curlPut = curlSpeed({"-H", "Expect:", "-w", "%{speed_upload}", "-T", bigFile, store.url(kLarge)});
    double curlGet = curlSpeed({"-w", "%{speed_download}", store.url(kLarge)});
    unlink(bigFile.c_str());

    std::printf("presigned transfers through a local HTTP server (loopback)\n");
    std::printf("  64 MiB  PUT %8.0f MB/s   GET %8.0f MB/s   peak RSS %ld KiB\n", smallPut, smallGet,
                rssSmall);
    std::printf("  1 GiB   PUT %8.0f MB/s   GET %8.0f MB/s   peak RSS %ld KiB\n", put, get, rssLarge);
    std::printf("  curl    PUT %8.0f MB/s   GET %8.0f MB/s   (same server, same bytes)\n", curlPut,
                curlGet);
    // Each ratio is guarded against a zero curl speed. For example, PUT at 900 MB/s against curl
    // at 1000 MB/s prints 90%.
    std::printf("  client / curl:  PUT %.0f%%   GET %.0f%%   (target >= 80%%)\n",
                curlPut > 0 ? 100 * put / curlPut : 0, curlGet > 0 ? 100 * get / curlGet : 0);
    std::printf("  peak RSS growth from 64 MiB to 1 GiB: %ld KiB\n", rssLarge - rssSmall);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
