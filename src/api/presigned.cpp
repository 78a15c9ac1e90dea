// Object transfers to and from presigned URLs. Bodies stream in both directions;
// neither side holds a whole object in memory.

#include <algorithm>
#include <cstring>
#include <exception>

#include "api/client.h"
#include "api/curl_easy.h"
#include "base/error.h"

namespace murkle::api {

namespace {

// A transfer may take as long as it needs while bytes keep moving; it is given up
// when nothing moved for this long.
constexpr long kStallSeconds = 60;
constexpr long kConnectSeconds = 30;
// Larger transfer buffers than libcurl's defaults: fewer callbacks per object.
constexpr long kTransferBuffer = 256 * 1024;
// How much of an answer body we keep for an error message.
constexpr size_t kErrorBodyBytes = 64 * 1024;

void applyTransferLimits(CURL* h) {
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kTransferBuffer);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBuffer);
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// Answer bodies of presigned requests: only kept (in part) for error messages.
struct AnswerBody {
  detail::EasyHandle* easy = nullptr;
  std::string kept;
  bool stoppedEarly = false;  // we ended the read ourselves; not a transport failure
  const BodySink* sink = nullptr;
  std::exception_ptr sinkError;
};

size_t onAnswer(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<AnswerBody*>(user);
  size_t n = size * count;
  if (a->sink && isSuccess(a->easy->status())) {
    try {
      (*a->sink)(ByteView(reinterpret_cast<const uint8_t*>(data), n));
    } catch (...) {
      a->sinkError = std::current_exception();
      return 0;
    }
    return n;
  }
  size_t room = kErrorBodyBytes - a->kept.size();
  a->kept.append(data, std::min(n, room));
  if (n > room) {
    a->stoppedEarly = true;
    return 0;
  }
  return n;
}

struct UploadSource {
  const BodyProducer* producer = nullptr;
  uint64_t remaining = 0;
  uint64_t total = 0;
  bool checkedEnd = false;
  std::exception_ptr error;
};

// After the declared length, the producer must be at its end: a longer body would
// otherwise be cut silently and the stored object would not match its record.
void checkProducerEnded(UploadSource& src) {
  src.checkedEnd = true;
  uint8_t extra = 0;
  if ((*src.producer)(&extra, 1) != 0) {
    throw errorf("presigned PUT: body longer than its declared length of {} bytes", src.total);
  }
}

size_t onUploadRead(char* buf, size_t size, size_t count, void* user) {
  auto* src = static_cast<UploadSource*>(user);
  try {
    if (src->remaining == 0) {
      if (!src->checkedEnd) checkProducerEnded(*src);
      return 0;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, src->remaining));
    size_t got = (*src->producer)(reinterpret_cast<uint8_t*>(buf), want);
    if (got > want) throw Error("presigned PUT: producer overran its buffer");
    if (got == 0) {
      throw errorf("presigned PUT: body ended after {} of {} bytes", src->total - src->remaining,
                   src->total);
    }
    src->remaining -= got;
    if (src->remaining == 0) checkProducerEnded(*src);
    return got;
  } catch (...) {
    src->error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

}  // namespace

void Client::putToPresigned(const std::string& url, uint64_t contentLength,
                            const BodyProducer& producer) const {
  detail::CurlUrl u = wrapErrors("presigned PUT", [&] { return detail::parseUrl(url); });
  detail::EasyHandle easy;
  CURL* h = easy.get();
  // Exactly the content length: no content type, no "Expect: 100-continue".
  detail::HeaderList headers;
  headers.add("Expect:");
  headers.add("Accept:");
  headers.add("Content-Type:");

  UploadSource src;
  src.producer = &producer;
  src.remaining = contentLength;
  src.total = contentLength;
  AnswerBody answer;
  answer.easy = &easy;

  curl_easy_setopt(h, CURLOPT_CURLU, u.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(contentLength));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, onUploadRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &src);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onAnswer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  applyTransferLimits(h);

  CURLcode rc = easy.perform();
  if (src.error) std::rethrow_exception(src.error);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && answer.stoppedEarly)) {
    throw Error::wrap("presigned PUT", Error(easy.errorText(rc)));
  }
  long status = easy.status();
  if (!isSuccess(status)) {
    throw errorf("presigned PUT failed: {} {}", status, detail::trimSpace(answer.kept));
  }
  // An empty body never calls the read callback; its end is checked here.
  if (!src.checkedEnd) checkProducerEnded(src);
}

void Client::putToPresigned(const std::string& url, ByteView body) const {
  size_t offset = 0;
  putToPresigned(url, body.size(), [&](uint8_t* buf, size_t max) {
    size_t n = std::min(max, body.size() - offset);
    if (n > 0) std::memcpy(buf, body.data() + offset, n);
    offset += n;
    return n;
  });
}

void Client::getFromPresigned(const std::string& url, const BodySink& sink) const {
  detail::CurlUrl u = wrapErrors("presigned GET", [&] { return detail::parseUrl(url); });
  detail::EasyHandle easy;
  CURL* h = easy.get();
  detail::HeaderList headers;
  headers.add("Accept:");

  AnswerBody answer;
  answer.easy = &easy;
  answer.sink = &sink;

  curl_easy_setopt(h, CURLOPT_CURLU, u.get());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onAnswer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  applyTransferLimits(h);

  CURLcode rc = easy.perform();
  if (answer.sinkError) std::rethrow_exception(answer.sinkError);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && answer.stoppedEarly)) {
    throw Error::wrap("presigned GET", Error(easy.errorText(rc)));
  }
  long status = easy.status();
  if (!isSuccess(status)) {
    throw errorf("presigned GET failed: {} {}", status, detail::trimSpace(answer.kept));
  }
}

}  // namespace murkle::api
