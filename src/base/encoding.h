#pragma once
// Text encodings of byte strings. Decoders throw Error with Go-like messages
// ("illegal base64 data at input byte N", "encoding/hex: invalid byte: ...").

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace murkle {

std::string base64Std(ByteView b);          // standard alphabet, padded
std::string base64StdNoPad(ByteView b);     // standard alphabet, no padding
std::string base64URLNoPad(ByteView b);     // URL-safe alphabet, no padding
Bytes decodeBase64Std(std::string_view s);
Bytes decodeBase64StdNoPad(std::string_view s);
Bytes decodeBase64URLNoPad(std::string_view s);

std::string base32NoPad(ByteView b);        // RFC 4648 alphabet, upper case, no padding
Bytes decodeBase32NoPad(std::string_view s);

std::string hexLower(ByteView b);
Bytes decodeHex(std::string_view s);
bool isLowerHex(std::string_view s, size_t len);

}  // namespace murkle
