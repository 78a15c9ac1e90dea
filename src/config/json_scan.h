#pragma once
// A fast event scanner for the plain JSON our own files contain, feeding the same
// event interface as the full decoder. It covers objects, arrays, strings (escapes
// included), integers and literals; anything else (a syntax error, a fraction, an
// integer out of range, invalid UTF-8) it leaves to the full decoder, which then
// decodes the whole text again and gives the usual messages.

#include <string_view>

#include <nlohmann/json.hpp>

namespace murkle::config {

enum class ScanResult {
  Done,         // the whole text was scanned
  Stopped,      // a handler call returned false
  Unsupported,  // something for the full decoder; the handler saw a prefix only
};

ScanResult scanJson(std::string_view text, nlohmann::json_sax<nlohmann::json>& sax);

}  // namespace murkle::config
