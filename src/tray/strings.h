#pragma once
// Small text helpers the tray's messages are built with.

#include <string>
#include <string_view>
#include <vector>

namespace murkle::tray {

// Surrounding ASCII white space removed.
std::string trimSpace(std::string_view text);
bool isBlank(std::string_view text);
// ASCII letters lower-cased; other bytes kept.
std::string toLowerAscii(std::string_view text);
bool equalFoldAscii(std::string_view a, std::string_view b);
// Every occurrence of `from` replaced by `to`; an empty `from` changes nothing.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);
// Pieces between line feeds (a text without one is one piece; "" is one empty piece).
std::vector<std::string> splitLines(std::string_view text);
std::string joinLines(const std::vector<std::string>& lines, size_t first, std::string_view sep);
// Number of Unicode code points in UTF-8 text (stray bytes count one each).
size_t codePointCount(std::string_view text);
// The first / last n code points.
std::string firstCodePoints(std::string_view text, size_t n);
std::string lastCodePoints(std::string_view text, size_t n);
// Overwrites a secret's bytes before the string lets go of them.
void secureWipe(std::string& secret);

}  // namespace murkle::tray
