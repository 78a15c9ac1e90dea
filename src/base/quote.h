#pragma once
// The double-quoted, escaped form of a text that messages use wherever a name or a
// value must be shown unambiguously ("sync: unknown subcommand \"x\"").

#include <string>
#include <string_view>

namespace murkle {

// Double quotes around the text; \a \b \f \n \r \t \v \\ \" escaped; printable
// Unicode kept as is; other characters as \xNN (below U+0080), \uNNNN or \UNNNNNNNN;
// bytes that are not valid UTF-8 as \xNN.
std::string goQuote(std::string_view text);

}  // namespace murkle
