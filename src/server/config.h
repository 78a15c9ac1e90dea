#pragma once
// Settings of one server run: where it listens, where it keeps its data, how durable
// acknowledged writes are, and the secret from which its own keys derive.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/io.h"

namespace murkle::server {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;
  // The object endpoint behind presigned URLs listens on its own port: by default
  // the API port + 1, or a free port when the API port is picked freely.
  std::string objectsHost;  // empty: the API host
  int objectsPort = -1;     // -1: the default above
  std::string dataDir;
  // Base URL of presigned object URLs; empty means the object endpoint as bound.
  std::string publicUrl;
  // fsync of objects and of the database before a write is acknowledged.
  bool fsync = true;
  int64_t maxBlobBytes = int64_t{5} << 30;
  // Unreferenced objects younger than this are left alone by gc: their upload may
  // still be on its way to being recorded.
  std::chrono::seconds gcGrace{3600};
  int threads = 8;
};

// $XDG_DATA_HOME/murkle-server or ~/.local/share/murkle-server.
std::string defaultDataDir();

// Parses the flags of the serve command. A bad flag or -h ends the process through
// ExitRequest (usage on io.err).
ServerOptions parseServeFlags(const std::vector<std::string>& args, Io& io);

// Splits "HOST:PORT" or "[V6]:PORT". Throws Error on a malformed address.
void parseListenAddress(const std::string& text, std::string& host, int& port);

// The keys of this server, derived from a 32-byte secret kept in the data directory
// (created 0600 on first use).
struct ServerKeys {
  Bytes presign;   // object URL signatures
  Bytes fakeSalt;  // stable salts for unknown e-mails and accounts without a key
  Bytes totpSeal;  // encryption of stored authenticator secrets
};
ServerKeys loadServerKeys(const std::string& dataDir);

}  // namespace murkle::server
