#pragma once
// `recover`: resets a forgotten password with one recovery code. The master key stays
// the same; it is re-wrapped under the new password and ten fresh codes. Needs no
// enrolled device and writes nothing locally.

#include <string>
#include <vector>

#include "base/io.h"

namespace murkle::account {

void cmdRecover(const std::vector<std::string>& args, Io& io);

}  // namespace murkle::account
