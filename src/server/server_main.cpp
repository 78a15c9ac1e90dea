/*
 * Command-line entry of the server: a "totp" subcommand, "help", or, by default, serving. Serving
 * blocks SIGINT and SIGTERM, then lets a watcher thread wait for them and stop the server from
 * ordinary code. The totp subcommand opens the database directly and sets or clears an account's
 * sealed authenticator secret. Errors raised anywhere are turned into an exit status by
 * serverMain.
 */
#include "server/server_main.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "base/error.h"
#include "base/files.h"
#include "base/flags.h"
#include "server/api_server.h"
#include "server/rows.h"
#include "server/store.h"
#include "server/totp.h"

namespace murkle::server {

namespace {

void usage(Io& io) {
  io.err << "Usage:\n"
            "  murkle-server [--listen 127.0.0.1:8080] [--objects-listen HOST:PORT] [--data DIR] [--public-url URL]\n"
            "                [--no-fsync]\n"
            "  murkle-server totp enable --email EMAIL [--data DIR]\n"
            "  murkle-server totp disable --email EMAIL [--data DIR]\n"
            "Run murkle-server -h for every serve flag.\n";
}

int serve(const std::vector<std::string>& args, Io& io) {
  ServerOptions opts = parseServeFlags(args, io);

  // Signals are taken by one thread with sigwait, so they can stop the server
  // from an ordinary thread instead of from a signal handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask is set before ApiServer starts any thread, so every thread inherits it. The signals
  // are then delivered only through sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a closed socket then returns an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  ApiServer server(opts);
  server.bind();
  std::atomic<bool> stopping{false};
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&set, &sig);
    stopping = true;
    server.stop();
  });

  io.out << "listening on " << server.baseUrl() << " (objects on " << server.objectsUrl() << ")";
  if (!opts.fsync) io.out << " (no-fsync: acknowledged writes are not flushed to disk and may be lost on power failure)";
  io.out << std::endl;
  io.err << "murkle-server: data in " << opts.dataDir << std::endl;

  bool ok = server.serve();
  // If serve returned on its own, the watcher is still blocked in sigwait. Sending the blocked
  // signal to the process releases it, so join does not hang.
  if (!stopping) kill(getpid(), SIGTERM);  // wakes the watcher, which is still waiting
  watcher.join();
  if (!ok && !stopping) throw Error("serve: the listening socket failed");
  io.err << "murkle-server: stopped" << std::endl;
  return 0;
}

int totp(const std::vector<std::string>& args, Io& io) {
  std::string action = args.empty() ? "" : args[0];
  if (action != "enable" && action != "disable") {
    usage(io);
    return 2;
  }
  FlagSet fs("totp " + action, ErrorMode::ExitOnError, io.err);
  auto& emailFlag = fs.stringFlag("email", "", "account e-mail");
  auto& data = fs.stringFlag("data", "", "data directory (default $XDG_DATA_HOME/murkle-server)");
  fs.parse(std::vector<std::string>(args.begin() + 1, args.end()));
  std::string email = emailFlag;
  for (auto& c : email) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  while (!email.empty() && std::isspace(static_cast<unsigned char>(email.back()))) email.pop_back();
  while (!email.empty() && std::isspace(static_cast<unsigned char>(email.front()))) email.erase(0, 1);
  if (email.empty()) throw Error("--email is required");
  std::string dataDir = data.empty() ? defaultDataDir() : data;
  std::string dbPath = joinPath(dataDir, "murkle.db");
  // Refuses to run against a directory with no database rather than create a new one.
  if (!pathExists(dbPath)) throw errorf("no server database in {}", dataDir);

  Services s;
  s.keys = loadServerKeys(dataDir);
  Store store(StoreOptions{dbPath, true, 1});
  Bytes secret;
  // For disable the secret stays empty, so sealed is empty and the column is set to NULL.
  if (action == "enable") secret = newTotpSecret();
  Bytes sealed = secret.empty() ? Bytes{} : sealTotpSecret(s, secret);
  int changed = store.write([&](Tx& tx) {
    if (sealed.empty()) return tx.exec("UPDATE users SET totp_secret = NULL WHERE email = ?1", email);
    return tx.exec("UPDATE users SET totp_secret = ?1 WHERE email = ?2", sealed, email);
  });
  // changed is the count of updated rows. Zero means no account has this email.
  if (changed == 0) throw errorf("no account with e-mail {}", email);
  if (action == "enable") {
    // The new secret is printed once, in base32. Afterwards it exists only sealed in the database.
    io.out << base32NoPad(secret) << std::endl;
    secureZero(secret);
  } else {
    io.out << "two-factor authentication disabled for " << email << std::endl;
  }
  return 0;
}

}  // namespace

int serverMain(const std::vector<std::string>& args, Io& io) {
  try {
    if (!args.empty() && args[0] == "totp") return totp(std::vector<std::string>(args.begin() + 1, args.end()), io);
    if (!args.empty() && (args[0] == "help")) {
      usage(io);
      return 0;
    }
    return serve(args, io);
  } catch (const ExitRequest& r) {
    return r.status;
  } catch (const std::exception& e) {
    io.err << "error: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace murkle::server
