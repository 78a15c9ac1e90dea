/*
 * Passes the arguments after the program name and standard I/O to serverMain; its result becomes
 * the exit status.
 */
#include <string>
#include <vector>

#include "base/io.h"
#include "server/server_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  murkle::Io io = murkle::Io::standard();
  return murkle::server::serverMain(args, io);
}
