#pragma once
// Route groups of the API. Each adds its handlers to the HTTP server; the services
// must outlive it.

#include "server/http_server.h"
#include "server/rows.h"

namespace murkle::server {

// Registration, login parameters, the account master key, recovery codes and
// recovery, the account overview.
void addAccountRoutes(HttpServer& http, Services& s);
// Password change and the keys of independent spaces.
void addPasswordRoutes(HttpServer& http, Services& s);
// Enrollment, approval, revocation, device status, enrollment tokens.
void addDeviceRoutes(HttpServer& http, Services& s);
// File versions, deletions, the delta, checkpoints, presigned URLs, gc.
void addFileRoutes(HttpServer& http, Services& s);

}  // namespace murkle::server
