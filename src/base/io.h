#pragma once
// The three standard streams of a command, injected so every command can run in-process
// in tests. Only main binds them to the real streams.

#include <iostream>

namespace murkle {

struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;

  static Io standard() { return Io{std::cin, std::cout, std::cerr}; }
};

}  // namespace murkle
