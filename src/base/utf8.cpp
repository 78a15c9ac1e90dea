/*
 * Wraps utf8proc to check byte strings for valid UTF-8 and to case-fold them after NFC
 * composition.
 */
#include "base/utf8.h"

#include <cstdlib>

#include <utf8proc.h>

namespace murkle {

bool isValidUtf8(std::string_view s) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // utf8proc_iterate returns a negative error code for a bad sequence; rejecting 0 as well means
    // the loop always advances. Empty input returns true.
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string foldCase(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                                   UTF8PROC_CASEFOLD));
  // A negative result is a utf8proc error code, such as for invalid UTF-8; the input is then
  // returned unchanged.
  if (n < 0) return std::string(s);
  std::string folded(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  // utf8proc_map allocates its output with malloc and leaves it to the caller, so it is copied and
  // then freed.
  std::free(out);
  return folded;
}

}  // namespace murkle
