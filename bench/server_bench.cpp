// murkle-server throughput: 10,000 small file versions recorded and paged back
// through the delta, and 1 GiB objects PUT and GET through presigned URLs. Every
// figure is printed beside a floor measured in the same run: curl against a bare
// loopback server that only moves the bytes between the socket and a file.
//
//   server_bench [--records N] [--blob-mib N] [--fsync-records N]
//
// The server runs from the build tree (MURKLE_SERVER, or ../murkle-server next to
// this program) with --no-fsync, as a benchmark rig; a smaller run with fsync on
// shows what durable acknowledgement costs per record on this disk.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/encoding.h"
#include "base/files.h"
#include "crypto/keystore.h"
#include "crypto/primitives.h"
#include "platform/dirs.h"

// Passed to posix_spawn, so each child inherits this process's environment.
extern char** environ;

namespace {

using namespace murkle;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs a program without a shell; returns its exit status and standard output.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  // The child's stdout (fd 1) is duplicated onto the pipe's write end, and the child closes its
  // copy of the read end.
  int p[2];
  if (::pipe(p) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  std::vector<char*> argv;
  // posix_spawnp takes non-const char* arguments, so the const args are copied first.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawnp searches PATH for argv[0], which is how the bare names "curl", "sync" and "rm"
  // are found.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  // posix_spawnp returns an error number instead of setting errno. The read end is closed before
  // throwing.
  if (rc != 0) {
    ::close(p[0]);
    throw std::runtime_error("spawn " + args[0]);
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) *out = text;
  // Normal exit gives the child's exit code, and death by a signal gives 128.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class Server {
 public:
  // The server's stdout goes into the pipe and its stderr to /dev/null. With port 0 the server
  // chooses its own port and reports it on its first line.
  Server(const std::string& bin, const std::string& data, bool fsync) {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {bin, "--listen", "127.0.0.1:0", "--data", data};
    if (!fsync) args.push_back("--no-fsync");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn, unlike posix_spawnp, uses bin as a path and does no PATH search.
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + bin);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    std::string line;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(p[0]);
    const std::string prefix = "listening on ";
    // rfind(prefix, 0) == 0 tests whether the line starts with the prefix.
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected start line: " + line);
    url_ = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
  }
  // waitpid reaps the server after SIGTERM, so the process is gone before main deletes the data
  // directory.
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// A signed-in device on a fresh account, set up with hand-made password values
// (the server only compares them).
api::Client newDevice(const std::string& url, const std::string& email) {
  api::Client anon(url);
  // loginHash goes into the registered Argon2id string (unpadded base64) and into the master-key
  // authorization (padded). authKey's SHA-256 is stored with the master key, and authKey itself is
  // presented at enrollment. The order is register, authorize, set the master key with the
  // returned token, then enroll.
  Bytes loginSalt = crypto::randomBytes(16), loginHash = crypto::randomBytes(32), authKey = crypto::randomBytes(32);
  anon.Register(email, "$argon2id$v=19$m=65536,t=3,p=2$" + base64StdNoPad(loginSalt) + "$" + base64StdNoPad(loginHash));
  std::string token = anon.AuthorizeMasterKeySetup(email, base64Std(loginHash));
  anon.SetMasterKey(api::SetMasterKeyReq{email, base64Std(crypto::randomBytes(60)), base64Std(crypto::randomBytes(16)),
                                         base64Std(crypto::sha256(authKey)), token});
  auto keys = crypto::generateDeviceKey();
  auto r = anon.Enroll(email, "bench", base64Std(keys.publicKey), base64Std(authKey), "coordinated", "");
  // The returned client is bound to the enrolled device id and signs with the device's private
  // key.
  return api::Client(url, r.deviceId, keys.privateKey);
}

struct RecordFigures {
  double recordSeconds = 0, deltaSeconds = 0;
  size_t listed = 0;
};

RecordFigures recordAndPage(const api::Client& c, int count) {
  // One 128-byte object is uploaded first, so every recorded version points at an uploaded storage
  // key.
  auto up = c.PresignUpload("small.enc");
  c.putToPresigned(up.uploadUrl, asBytes(std::string(128, 'x')));
  std::string encPath = base64Std(crypto::randomBytes(60));
  std::string sum = hexLower(crypto::randomBytes(32));
  RecordFigures f;
  auto t = Clock::now();
  // Every request reuses encPath and the checksum strings, and only 32 fresh random bytes differ
  // per call.
  for (int i = 0; i < count; ++i) {
    c.RecordFile(api::RecordFileReq{encPath, base64Std(crypto::randomBytes(32)), sum, sum, 100, up.storageKey, "", false});
  }
  f.recordSeconds = secondsSince(t);
  t = Clock::now();
  std::string cursor;
  // The delta is paged from a default Time in pages of 500 until the cursor comes back empty.
  // 10,000 records take 20 pages. listed counts what the server actually returned.
  do {
    auto page = c.Delta(Time(), cursor, 500);
    f.listed += page.files.size();
    cursor = page.cursor;
  } while (!cursor.empty());
  f.deltaSeconds = secondsSince(t);
  return f;
}

// The same number of records spread over several clients at once.
double recordInParallel(const std::string& url, int clients, int count) {
  // Each client gets its own account, device and uploaded object. All of this setup happens before
  // t, so only the records are timed.
  std::vector<api::Client> devices;
  std::vector<std::string> keys;
  for (int i = 0; i < clients; ++i) {
    devices.push_back(newDevice(url, "parallel" + std::to_string(i) + "@example.com"));
    auto up = devices.back().PresignUpload("small.enc");
    devices.back().putToPresigned(up.uploadUrl, asBytes(std::string(128, 'x')));
    keys.push_back(up.storageKey);
  }
  std::string encPath = base64Std(crypto::randomBytes(60));
  std::string sum = hexLower(crypto::randomBytes(32));
  std::atomic<int> failed{0};
  auto t = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // Each thread uses only devices[i] and keys[i]. The vectors are not changed while threads run,
    // so the captured references stay valid.
    threads.emplace_back([&, i] {
      try {
        // Client i takes indexes i, i+clients and so on. With count 10 and 4 clients, clients 0
        // and 1 record 3 each and clients 2 and 3 record 2 each, 10 in all.
        for (int j = i; j < count; j += clients) {
          devices[i].RecordFile(
              api::RecordFileReq{encPath, base64Std(crypto::randomBytes(32)), sum, sum, 100, keys[i], "", false});
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "server_bench: %s\n", e.what());
        // The exception is caught inside the thread, because one escaping a thread function ends
        // the process. Failures are counted and turned into one error after all joins.
        ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  if (failed) throw std::runtime_error("parallel records failed");
  return secondsSince(t);
}

// The floor: a bare HTTP/1.1 endpoint on loopback. PUT copies the body into a file,
// GET sends a file; one connection at a time, no parsing beyond what curl sends.
class FloorServer {
 public:
  FloorServer(std::string putPath, std::string getPath) : putPath_(std::move(putPath)), getPath_(std::move(getPath)) {
    // sin_port stays zero from the value-initialised address, so bind picks a free loopback port.
    // getsockname then reads back the chosen port.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("floor server: bind");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FloorServer() {
    // stop_ is set before the socket is shut down, so the failing accept returns to a loop that
    // now sees stop_ and exits, and join can finish.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/object"; }

 private:
  void loop() {
    // One 1 MiB buffer serves the header reads, the PUT body and the GET file copy.
    std::vector<char> buf(1 << 20);
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      ssize_t n = 0;
      // Reading stops once the blank line ending the header appears. Any body bytes read along
      // with it are kept in rest.
      while (head.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf.data(), buf.size())) > 0) {
        head.append(buf.data(), static_cast<size_t>(n));
      }
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        ::close(c);
        continue;
      }
      std::string rest = head.substr(end + 4);
      if (head.rfind("PUT", 0) == 0) {
        size_t cl = head.find("Content-Length: ");
        // The match is exact-case and 16 characters long. Without the header remaining is 0, so
        // only the bytes already in rest reach the file.
        long long remaining = cl == std::string::npos ? 0 : std::atoll(head.c_str() + cl + 16);
        int out = ::open(putPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A failed write of the leftover sets remaining to 0, and after the subtraction it is
        // negative, so the copy loop is skipped.
        if (!rest.empty() && ::write(out, rest.data(), rest.size()) < 0) remaining = 0;
        remaining -= static_cast<long long>(rest.size());
        // Fill the buffer before each write, so the file sees large writes.
        size_t filled = 0;
        while (remaining > 0) {
          // Each read is limited by the space left in the buffer and by the bytes still due, so it
          // never consumes past the body. The buffer is written out when full and once more for
          // the tail.
          size_t want = std::min<size_t>(buf.size() - filled, static_cast<size_t>(remaining));
          n = ::read(c, buf.data() + filled, want);
          if (n <= 0) break;
          filled += static_cast<size_t>(n);
          remaining -= n;
          if (filled == buf.size() || remaining == 0) {
            if (::write(out, buf.data(), filled) < 0) break;
            filled = 0;
          }
        }
        ::close(out);
        // Connection: close matches the one-request-per-connection loop. A failed reply write is
        // ignored.
        std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (::write(c, ok.data(), ok.size()) < 0) {
        }
      } else {
        // Every request that is not a PUT is served as a GET of getPath_, with the length taken
        // from fstat.
        int in = ::open(getPath_.c_str(), O_RDONLY);
        struct stat st;
        ::fstat(in, &st);
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                        "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
        bool ok = ::write(c, h.data(), h.size()) == static_cast<ssize_t>(h.size());
        while (ok && (n = ::read(in, buf.data(), buf.size())) > 0) {
          // The inner loop resends after partial writes by advancing off, and it stops the whole
          // copy on the first failed write.
          for (ssize_t off = 0; ok && off < n;) {
            ssize_t w = ::write(c, buf.data() + off, static_cast<size_t>(n - off));
            ok = w > 0;
            off += w > 0 ? w : 0;
          }
        }
        ::close(in);
      }
      ::close(c);
    }
  }
  std::string putPath_, getPath_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic, because the destructor's thread writes it while the accept thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// curl PUT of a file / GET to /dev/null; returns seconds, throws on failure.
double curlTransfer(bool put, const std::string& url, const std::string& file) {
  // -w %{http_code} prints only the status to stdout, which run captures. The empty Expect header
  // skips the 100-continue round trip. The timed span includes starting the curl process.
  std::vector<std::string> args = {"curl", "-sS", "-H", "Expect:", "-o", "/dev/null", "-w", "%{http_code}"};
  if (put) {
    args.push_back("-T");
    args.push_back(file);
  }
  args.push_back(url);
  std::string code;
  auto t = Clock::now();
  int rc = run(args, &code);
  double s = secondsSince(t);
  // A nonzero curl exit or a status not starting with "2" (for example "404", or empty output)
  // throws with the captured text.
  if (rc != 0 || code.rfind("2", 0) != 0) throw std::runtime_error("curl " + url + " failed: " + code);
  return s;
}

// One random 1 MiB block is written mib times, with its first byte set to the block index so
// consecutive blocks differ. The index wraps every 256 blocks. commit() finishes the file only
// after all writes.
void makeBlob(const std::string& path, int mib) {
  Bytes block = crypto::randomBytes(1 << 20);
  AtomicFile f(path, 0600);
  for (int i = 0; i < mib; ++i) {
    block[0] = static_cast<uint8_t>(i);
    f.write(block);
  }
  f.commit();
}

std::string serverBinary(const char* argv0) {
  // MURKLE_SERVER is used only when it names an existing path.
  if (const char* env = std::getenv("MURKLE_SERVER"); env && pathExists(env)) return env;
  (void)argv0;
  // Otherwise the binary is taken from two directory levels above this executable:
  // /b/bench/server_bench leads to /b/murkle-server.
  return dirName(dirName(platform::executablePath())) + "/murkle-server";
}

}  // namespace

int main(int argc, char** argv) {
  int records = 10000, blobMiB = 1024, fsyncRecords = 1000;
  // Flags are read in pairs, and unknown flags are skipped along with their values. A last flag
  // without a value is ignored. atoi gives 0 for text that is not a number, and 0 turns off the
  // blob and fsync stages.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (flag == "--records") records = v;
    else if (flag == "--blob-mib") blobMiB = v;
    else if (flag == "--fsync-records") fsyncRecords = v;
  }
  try {
    std::string bin = serverBinary(argv[0]);
    char tmpl[] = "/tmp/murkle-server-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);

    std::printf("murkle-server benchmark (%s)\n", bin.c_str());
    {
      // This server lives in its own block, so it is stopped before the fsync server starts.
      Server server(bin, dir + "/nofsync", false);
      api::Client c = newDevice(server.url(), "bench@example.com");
      RecordFigures f = recordAndPage(c, records);
      std::printf("records (--no-fsync): %d versions in %.2f s = %.0f requests/s (%.3f ms each)\n", records,
                  f.recordSeconds, records / f.recordSeconds, 1000 * f.recordSeconds / records);
      double par = recordInParallel(server.url(), 4, records);
      std::printf("records (--no-fsync, 4 clients at once): %d versions in %.2f s = %.0f requests/s\n", records, par,
                  records / par);
      // The page count is computed as ceil(records / 500), not counted: 10,000 gives 20.
      std::printf("delta: %zu versions in %d pages in %.3f s = %.0f versions/s\n", f.listed, (records + 499) / 500,
                  f.deltaSeconds, f.listed / f.deltaSeconds);

      if (blobMiB > 0) {
        std::string src = dir + "/source.bin";
        makeBlob(src, blobMiB);
        // Decimal megabytes of the blob: 1024 MiB is 1073.741824 MB.
        double mb = blobMiB * 1048576.0 / 1e6;
        // Each transfer starts from a settled disk (nothing dirty left from the one
        // before); the floor and the server take turns going first, and the best of
        // three rounds counts for each, so background writeback hits both alike.
        std::string floorCopy = dir + "/floor.bin";
        // The times start at 1e9 s, so the first min() keeps the first measured time.
        double put = 1e9, get = 1e9, floorPut = 1e9, floorGet = 1e9;
        auto floorRound = [&] {
          {
            FloorServer floor(floorCopy, src);
            // sync before each transfer flushes dirty pages, so one transfer's writeback is not
            // charged to the next.
            run({"sync"});
            floorPut = std::min(floorPut, curlTransfer(true, floor.url(), src));
            run({"sync"});
            floorGet = std::min(floorGet, curlTransfer(false, floor.url(), ""));
          }
          ::unlink(floorCopy.c_str());
        };
        auto serverRound = [&] {
          auto up = c.PresignUpload("big.enc");
          run({"sync"});
          put = std::min(put, curlTransfer(true, up.uploadUrl, src));
          auto down = c.PresignDownload(up.storageKey);
          run({"sync"});
          get = std::min(get, curlTransfer(false, down.downloadUrl, ""));
          ::unlink((dir + "/nofsync/blobs/" + up.storageKey).c_str());
        };
        // Rounds 0 and 2 run the floor first, and round 1 runs the server first.
        for (int round = 0; round < 3; ++round) {
          if (round % 2 == 0) {
            floorRound();
            serverRound();
          } else {
            serverRound();
            floorRound();
          }
        }
        ::unlink(src.c_str());
        // Percent of floor is floor time over server time. A floor of 1.0 s against a server time
        // of 1.25 s prints 80%.
        std::printf("blob PUT %d MiB: %.0f MB/s  (floor %.0f MB/s, %.0f%% of floor)\n", blobMiB, mb / put,
                    mb / floorPut, 100 * floorPut / put);
        std::printf("blob GET %d MiB: %.0f MB/s  (floor %.0f MB/s, %.0f%% of floor)\n", blobMiB, mb / get,
                    mb / floorGet, 100 * floorGet / get);
      }
    }
    if (fsyncRecords > 0) {
      // A separate data directory and account keep the durable run apart from the --no-fsync data.
      Server server(bin, dir + "/fsync", true);
      api::Client c = newDevice(server.url(), "durable@example.com");
      RecordFigures f = recordAndPage(c, fsyncRecords);
      std::printf("records (fsync on): %d versions in %.2f s = %.0f requests/s (%.3f ms each, one fsync per commit)\n",
                  fsyncRecords, f.recordSeconds, fsyncRecords / f.recordSeconds, 1000 * f.recordSeconds / fsyncRecords);
    }
    // The scratch directory is removed only on success. A thrown error skips this line.
    run({"rm", "-rf", dir});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
