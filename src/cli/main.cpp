#include "base/io.h"
#include "cli/dispatch.h"

int main(int argc, char** argv) {
  murkle::Io io = murkle::Io::standard();
  return murkle::cli::run(argc, argv, io);
}
