#pragma once
// Thin RAII layer over libcurl shared by the JSON transport and presigned transfers.
// Every handle is restricted to http and https, never raises signals, and is reused
// per thread so that connections stay open between requests.

#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace murkle::api::detail {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// Parses an absolute URL the way the transport sends it. Throws Error.
CurlUrl parseUrl(const std::string& url);
// Escaped path plus "?" and the raw query when there is one.
std::string requestURIOf(CURLU* url);

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }
  // "Name: value"; "Name:" removes a header libcurl would add on its own.
  void add(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

class EasyHandle {
 public:
  EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle();

  CURL* get() const { return h_; }
  CURLcode perform();
  // The most precise text libcurl has for a failed perform.
  std::string errorText(CURLcode rc) const;
  long status() const;

 private:
  CURL* h_ = nullptr;
  bool pooled_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace murkle::api::detail
