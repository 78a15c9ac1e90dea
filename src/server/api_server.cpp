/*
 * Builds the whole server from one ServerOptions and shares one Services struct, kept in Impl,
 * with every route and the object endpoint. The constructor opens the data directory, keys,
 * database and object store inside a single error wrapper, then registers the routes. bind() must
 * run before serve(). It binds the API socket, then the object socket, and only then creates the
 * URL signer, because the signer's default base URL is the object endpoint's actual bound address.
 * serve() runs the object endpoint on a second thread while the API serves on the caller's.
 */
#include "server/api_server.h"

#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "server/auth.h"
#include "server/blobs.h"
#include "server/http_server.h"
#include "server/object_server.h"
#include "server/routes.h"
#include "server/rows.h"
#include "server/store.h"

namespace murkle::server {

namespace {
// Turns a bind host into a host a URL can contain. Wildcards map to loopback, and a bare IPv6
// literal gets brackets: "fe80::1" becomes "[fe80::1]", while "localhost" is returned unchanged.
std::string hostForUrl(const std::string& host) {
  // A wildcard address is not something a client can connect to.
  if (host == "0.0.0.0" || host.empty()) return "127.0.0.1";
  if (host == "::") return "[::1]";
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}
}  // namespace

struct ApiServer::Impl {
  Services services;
  std::unique_ptr<Store> store;
  std::unique_ptr<BlobStore> blobs;
  Auth auth;
  std::unique_ptr<UrlSigner> signer;
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<ObjectServer> objects;
  int port = 0;
  int objectsPort = 0;
};

ApiServer::ApiServer(ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  Services& s = impl_->services;
  s.opts = std::move(opts);
  wrapErrors(fmt::format("open data directory {}", s.opts.dataDir), [&] {
    makeDirs(s.opts.dataDir, 0700);
    s.keys = loadServerKeys(s.opts.dataDir);
    impl_->store = std::make_unique<Store>(
        StoreOptions{joinPath(s.opts.dataDir, "murkle.db"), s.opts.fsync, s.opts.threads + 2});
    impl_->blobs = std::make_unique<BlobStore>(BlobOptions{joinPath(s.opts.dataDir, "blobs"), s.opts.fsync});
  });
  // Services holds only raw pointers; Impl owns these objects for as long as the routes that
  // captured s can run.
  s.store = impl_->store.get();
  s.blobs = impl_->blobs.get();
  s.auth = &impl_->auth;

  impl_->http = std::make_unique<HttpServer>(HttpOptions{s.opts.threads});
  addAccountRoutes(*impl_->http, s);
  addPasswordRoutes(*impl_->http, s);
  addDeviceRoutes(*impl_->http, s);
  addFileRoutes(*impl_->http, s);
  impl_->objects = std::make_unique<ObjectServer>(s, s.opts.threads);
}

ApiServer::~ApiServer() {
  // Stops both servers whenever construction got as far as creating the HTTP server.
  if (impl_ && impl_->http) stop();
}

int ApiServer::bind() {
  Services& s = impl_->services;
  impl_->port = impl_->http->bind(s.opts.host, s.opts.port);
  std::string objectsHost = s.opts.objectsHost.empty() ? s.opts.host : s.opts.objectsHost;
  // With no explicit object port it uses the API port + 1, so 8080 gives 8081. Port 0 stays 0, so
  // the object endpoint also gets a free port. Port 65535 also falls back to 0, since 65536 is not
  // a port.
  int objectsPort = s.opts.objectsPort >= 0                       ? s.opts.objectsPort
                    : (s.opts.port == 0 || s.opts.port == 65535) ? 0
                                                                 : s.opts.port + 1;
  impl_->objectsPort = impl_->objects->bind(objectsHost, objectsPort);
  // objectsUrl() reads impl_->objectsPort, so this must come after the object bind.
  std::string base = s.opts.publicUrl.empty() ? objectsUrl() : s.opts.publicUrl;
  impl_->signer = std::make_unique<UrlSigner>(s.keys.presign, base);
  s.signer = impl_->signer.get();
  return impl_->port;
}

std::string ApiServer::baseUrl() const {
  return "http://" + hostForUrl(impl_->services.opts.host) + ":" + std::to_string(impl_->port);
}

std::string ApiServer::objectsUrl() const {
  const ServerOptions& o = impl_->services.opts;
  return "http://" + hostForUrl(o.objectsHost.empty() ? o.host : o.objectsHost) + ":" +
         std::to_string(impl_->objectsPort);
}

bool ApiServer::serve() {
  std::thread objects([this] { impl_->objects->serve(); });
  bool ok = impl_->http->serve();
  // When the API loop returns, the object endpoint is stopped too, so the join cannot wait
  // forever.
  impl_->objects->stop();
  objects.join();
  return ok;
}

void ApiServer::stop() {
  impl_->http->stop();
  impl_->objects->stop();
}

}  // namespace murkle::server
