#include "api/curl_easy.h"

#include <mutex>

#include "base/error.h"

namespace murkle::api::detail {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("initialise libcurl");
  });
}

// One idle handle per thread. A handle busy in an outer transfer (a sink that
// issues a request of its own) is never shared: the inner request gets a new one.
struct ThreadHandle {
  CURL* h = nullptr;
  bool busy = false;
  ~ThreadHandle() {
    if (h) curl_easy_cleanup(h);
  }
};
thread_local ThreadHandle threadHandle;

}  // namespace

CurlUrl parseUrl(const std::string& url) {
  globalInit();
  CurlUrl u(curl_url());
  if (!u) throw Error("parse URL: out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) throw errorf("parse URL: {}", curl_url_strerror(rc));
  return u;
}

std::string requestURIOf(CURLU* url) {
  std::string out;
  char* part = nullptr;
  if (curl_url_get(url, CURLUPART_PATH, &part, 0) == CURLUE_OK && part) {
    out = part;
    curl_free(part);
  }
  if (out.empty()) out = "/";
  part = nullptr;
  if (curl_url_get(url, CURLUPART_QUERY, &part, 0) == CURLUE_OK && part) {
    out += '?';
    out += part;
    curl_free(part);
  }
  return out;
}

void HeaderList::add(const std::string& line) {
  curl_slist* next = curl_slist_append(list_, line.c_str());
  if (!next) throw Error("build request headers: out of memory");
  list_ = next;
}

EasyHandle::EasyHandle() {
  globalInit();
  if (!threadHandle.busy && threadHandle.h) {
    h_ = threadHandle.h;
    pooled_ = true;
    threadHandle.busy = true;
  } else {
    h_ = curl_easy_init();
    if (!h_) throw Error("create HTTP handle: out of memory");
    if (!threadHandle.busy && !threadHandle.h) {
      threadHandle.h = h_;
      threadHandle.busy = true;
      pooled_ = true;
    }
  }
  // Server-supplied URLs must never reach file:// or any other scheme.
  curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
}

EasyHandle::~EasyHandle() {
  if (pooled_) {
    // Reset drops every option but keeps the connection cache for the next request.
    curl_easy_reset(h_);
    threadHandle.busy = false;
  } else {
    curl_easy_cleanup(h_);
  }
}

CURLcode EasyHandle::perform() {
  errbuf_[0] = '\0';
  return curl_easy_perform(h_);
}

std::string EasyHandle::errorText(CURLcode rc) const {
  if (errbuf_[0] != '\0') return errbuf_;
  return curl_easy_strerror(rc);
}

long EasyHandle::status() const {
  long code = 0;
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

}  // namespace murkle::api::detail
