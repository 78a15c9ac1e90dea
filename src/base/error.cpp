/*
 * Implements the Error cause chain and builds Errors from errno values. wrap keeps a copy of the
 * wrapped error, and is() walks that chain looking for a sentinel.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace murkle {

Error::Error(std::string message, Sentinel sentinel)
    : text_(std::move(message)), sentinel_(sentinel) {}

// An Error cause is cloned so that find<T>() still sees its subclass. Any other exception becomes
// a plain Error holding its text.
Error Error::wrap(std::string_view context, const std::exception& cause) {
  Error out(fmt::format("{}: {}", context, cause.what()));
  if (auto* e = dynamic_cast<const Error*>(&cause)) {
    out.cause_ = e->clone();
  } else {
    out.cause_ = std::make_shared<Error>(cause.what());
  }
  return out;
}

bool Error::is(Sentinel s) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->sentinel_ == s) return true;
  }
  return false;
}

std::shared_ptr<const Error> Error::clone() const { return std::make_shared<Error>(*this); }

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // Only the first letter is lowered, and only when the second character is not a capital too; a
  // text starting with two capitals is kept as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error errnoError(std::string_view op, std::string_view path, int err) {
  std::string text = path.empty() ? fmt::format("{}: {}", op, errnoText(err))
                                  : fmt::format("{} {}: {}", op, path, errnoText(err));
  // ENOENT maps to NotExist, so is(Sentinel::NotExist) finds a missing file through any wrapping.
  return Error(std::move(text), err == ENOENT ? Sentinel::NotExist : Sentinel::None);
}

}  // namespace murkle
