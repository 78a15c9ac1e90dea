/*
 * Checks the client's transfers to presigned URLs against a local HTTP server with its own routes.
 * Downloads are delivered to a sink in chunks, and uploads are fed by a producer under a declared
 * length. Further tests cover the errors for refused status codes, wrong body lengths, failing
 * sinks or producers and non-HTTP schemes. Both sides generate bytes from a position-based
 * pattern, so multi-megabyte bodies can be compared byte for byte.
 */
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "api/client.h"
#include "api/test_server.h"
#include "base/error.h"
#include "base/files.h"
#include "crypto/primitives.h"

namespace murkle::api {
namespace {

using testing::TestServer;

// Six MiB plus 123 bytes: many 64 KiB chunks long and not a multiple of that size, so the last
// chunk is short.
constexpr size_t kBig = 6 * 1024 * 1024 + 123;

// Each byte depends on its position, so a lost, repeated or shifted chunk changes the data. For
// example, i = 1 gives 7, and i = 4096 gives (28672 + 1) % 251 = 59.
uint8_t patternAt(size_t i) { return static_cast<uint8_t>((i * 7 + i / 4096) % 251); }

struct StopHere : std::runtime_error {
  StopHere() : std::runtime_error("stopped by the test") {}
};

// Object-store stand-in: streams GET bodies, reads PUT bodies chunk by chunk.
class ObjectStore {
 public:
  ObjectStore()
      : server_([this](httplib::Server& s) {
          s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(kBig, "application/octet-stream",
                                     [](size_t offset, size_t length, httplib::DataSink& sink) {
                                       // Each call writes at most 64 KiB starting at offset,
                                       // computed from the pattern rather than stored.
                                       std::string chunk(std::min<size_t>(length, 65536), '\0');
                                       for (size_t i = 0; i < chunk.size(); ++i) {
                                         chunk[i] = static_cast<char>(patternAt(offset + i));
                                       }
                                       sink.write(chunk.data(), chunk.size());
                                       return true;
                                     });
          });
          s.Get("/denied", [](const httplib::Request&, httplib::Response& res) {
            res.status = 403;
            // The body has surrounding spaces and a newline; the client's error message shows it
            // trimmed.
            res.set_content("  access denied\n", "text/plain");
          });
          // PUT bodies are collected through the content reader and saved under the mutex, because
          // the handler runs on the server's thread while the test reads them.
          s.Put("/obj/.*", [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
            std::string body;
            reader([&](const char* data, size_t n) {
              body.append(data, n);
              return true;
            });
            std::lock_guard lock(mu_);
            putHeaders_ = req.headers;
            putBody_ = std::move(body);
            // Headers and body are recorded even for this refused upload.
            if (req.path == "/obj/denied") {
              res.status = 403;
              res.set_content("nope\n", "text/plain");
            }
          });
        }) {}

  std::string url(const std::string& path) const { return server_.url() + path; }
  std::string putBody() {
    std::lock_guard lock(mu_);
    return putBody_;
  }
  httplib::Headers putHeaders() {
    std::lock_guard lock(mu_);
    return putHeaders_;
  }

 private:
  std::mutex mu_;
  std::string putBody_;
  httplib::Headers putHeaders_;
  TestServer server_;  // last: stopped before the members its handlers use
};

// Produces pattern bytes from *offset up to total, advancing *offset and returning 0 once
// exhausted. With total 10 and a 65536-byte buffer, the first call returns 10 and the next returns
// 0. The caller owns offset and must reset it between uses.
BodyProducer patternProducer(size_t total, size_t* offset) {
  return [total, offset](uint8_t* buf, size_t max) {
    size_t n = std::min(max, total - *offset);
    for (size_t i = 0; i < n; ++i) buf[i] = patternAt(*offset + i);
    *offset += n;
    return n;
  };
}

TEST(Presigned, GetStreamsTheBodyInChunks) {
  ObjectStore store;
  Client client("http://unused.invalid");
  std::string got;
  int calls = 0;
  client.getFromPresigned(store.url("/big"), [&](ByteView chunk) {
    ++calls;
    got.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  });
  ASSERT_EQ(got.size(), kBig);
  // More than one call shows the body arrived in pieces rather than in one buffer.
  EXPECT_GT(calls, 1);
  bool same = true;
  for (size_t i = 0; i < got.size() && same; ++i) same = static_cast<uint8_t>(got[i]) == patternAt(i);
  EXPECT_TRUE(same);

  try {
    // On a refused status the sink is never called.
    client.getFromPresigned(store.url("/denied"), [](ByteView) { FAIL() << "sink called"; });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "presigned GET failed: 403 access denied");
  }
}

TEST(Presigned, SinkExceptionAbortsAndPropagates) {
  ObjectStore store;
  Client client("http://unused.invalid");
  size_t received = 0;
  // The sink's own exception type comes out unchanged, and the transfer stops before the whole
  // body is read.
  EXPECT_THROW(client.getFromPresigned(store.url("/big"),
                                       [&](ByteView chunk) {
                                         received += chunk.size();
                                         if (received > 1024 * 1024) throw StopHere();
                                       }),
               StopHere);
  EXPECT_LT(received, kBig);
  // The thread's transfer handle is fine afterwards.
  size_t again = 0;
  client.getFromPresigned(store.url("/big"), [&](ByteView chunk) { again += chunk.size(); });
  EXPECT_EQ(again, kBig);
}

TEST(Presigned, PutStreamsExactBytesWithOnlyTheLength) {
  ObjectStore store;
  Client client("http://unused.invalid");
  size_t offset = 0;
  client.putToPresigned(store.url("/obj/a?sig=x%2By"), kBig, patternProducer(kBig, &offset));
  std::string body = store.putBody();
  ASSERT_EQ(body.size(), kBig);
  std::string want(kBig, '\0');
  for (size_t i = 0; i < kBig; ++i) want[i] = static_cast<char>(patternAt(i));
  EXPECT_TRUE(body == want);

  httplib::Headers h = store.putHeaders();
  // Only the length is declared: the request has no content type, Expect header, chunked encoding
  // or X-Signature.
  ASSERT_EQ(h.count("Content-Length"), 1u);
  EXPECT_EQ(h.find("Content-Length")->second, std::to_string(kBig));
  for (const char* absent : {"Content-Type", "Expect", "Transfer-Encoding", "X-Signature"}) {
    EXPECT_EQ(h.count(absent), 0u) << absent;
  }

  client.putToPresigned(store.url("/obj/small"), asBytes("hello"));
  EXPECT_EQ(store.putBody(), "hello");
  // An empty body is still uploaded, and each upload replaces the stored body.
  client.putToPresigned(store.url("/obj/empty"), ByteView());
  EXPECT_EQ(store.putBody(), "");

  try {
    client.putToPresigned(store.url("/obj/denied"), asBytes("x"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "presigned PUT failed: 403 nope");
  }
}

TEST(Presigned, ProducerFaultsStopTheUpload) {
  ObjectStore store;
  Client client("http://unused.invalid");

  size_t produced = 0;
  // A producer exception propagates with its own type; this producer fills whole buffers until it
  // has passed 1 MiB.
  EXPECT_THROW(client.putToPresigned(store.url("/obj/t"), kBig,
                                     [&](uint8_t* buf, size_t max) -> size_t {
                                       if (produced > 1024 * 1024) throw StopHere();
                                       std::memset(buf, 'x', max);
                                       produced += max;
                                       return max;
                                     }),
               StopHere);

  // Shorter or longer than declared: a clear error instead of a hang or a cut object.
  size_t offset = 0;
  try {
    // The producer runs out after 10 of the 1000 declared bytes, which is reported with both
    // counts.
    client.putToPresigned(store.url("/obj/short"), 1000, patternProducer(10, &offset));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "presigned PUT: body ended after 10 of 1000 bytes");
  }
  offset = 0;
  try {
    client.putToPresigned(store.url("/obj/long"), 1000, patternProducer(2000, &offset));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "presigned PUT: body longer than its declared length of 1000 bytes");
  }
}

TEST(Presigned, OnlyHttpSchemesAreReached) {
  auto dir = std::filesystem::temp_directory_path() / ("murkle-api-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string secret = (dir / "secret").string();
  writeFileAtomic(secret, "do not read", 0600);
  Client client("http://unused.invalid");

  bool sinkCalled = false;
  try {
    client.getFromPresigned("file://" + secret, [&](ByteView) { sinkCalled = true; });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("presigned GET: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(sinkCalled);

  std::string target = (dir / "written").string();
  EXPECT_THROW(client.putToPresigned("file://" + target, asBytes("data")), Error);
  EXPECT_FALSE(std::filesystem::exists(target));

  try {
    // A failed connection gets the same message prefix as a refused scheme.
    client.getFromPresigned("http://127.0.0.1:1/x", [](ByteView) {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("presigned GET: ", 0), 0u) << e.what();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace murkle::api
