#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace murkle {

class Uuid {
 public:
  Uuid() { bytes_.fill(0); }
  explicit Uuid(const std::array<uint8_t, 16>& b) : bytes_(b) {}

  // A random version-4 UUID from the secure random source.
  static Uuid newV4();
  // Accepts the canonical 36-character form in either case, plus the 32-hex-digit,
  // braced and "urn:uuid:" forms. Throws "invalid UUID length: N" / "invalid UUID format".
  static Uuid parse(std::string_view text);
  static bool tryParse(std::string_view text, Uuid& out);

  bool isNil() const;
  // Canonical lower-case 8-4-4-4-12 text.
  std::string str() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_;
};

}  // namespace murkle
