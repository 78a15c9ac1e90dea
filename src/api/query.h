#pragma once
// Query strings of API requests. What is built here is exactly what a signed
// request signs, so the parameter order and the escaping are fixed.

#include <string>
#include <string_view>

#include "base/time.h"

namespace murkle::api {

// Query-component escaping: A-Z a-z 0-9 - _ . ~ stay, a space becomes "+", every
// other byte becomes %XX with upper-case hex.
std::string queryEscape(std::string_view value);

// The query of a delta page: after (only when the cursor is not empty), limit
// (only when greater than zero), since (in UTC, "Z", trailing fraction zeros
// dropped), in that order.
std::string deltaQuery(const Time& since, std::string_view cursor, int limit);

}  // namespace murkle::api
