// Points the end-to-end helpers at the programs of this build tree, so every test
// program finds murkle-syncd, murkle-server and murkle-tray without extra setup.
// Values already in the environment win.
#include <cstdlib>
#include <string>

namespace {
struct BinaryEnv {
  BinaryEnv() {
    const std::string dir = MURKLE_TEST_BIN_DIR;
    ::setenv("MURKLE_SYNCD", (dir + "/murkle-syncd").c_str(), 0);
    ::setenv("MURKLE_SERVER", (dir + "/murkle-server").c_str(), 0);
    ::setenv("MURKLE_TRAY", (dir + "/src/tray/murkle-tray").c_str(), 0);
  }
} binaryEnv;
}  // namespace
