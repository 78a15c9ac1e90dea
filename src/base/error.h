#pragma once
// One error family for the whole program. An Error's what() is its full text:
// each layer wraps the error below it with a short context, so the text reads
// "context: cause text", while find<T>() and is(Sentinel) look through every layer.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace murkle {

// Identities that callers test through any amount of wrapping.
enum class Sentinel {
  None,
  Canceled,          // "context canceled"
  DeadlineExceeded,  // "context deadline exceeded"
  NotExist,          // a file or directory that is not there
  HelpRequested,     // "flag: help requested"
  ChecksumMismatch,
  NoFolderForPrefix,
  PathBound,
};

class Error : public std::exception {
 public:
  explicit Error(std::string message, Sentinel sentinel = Sentinel::None);
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  ~Error() override = default;

  // "context: cause" with the cause kept for find<T>() and is().
  static Error wrap(std::string_view context, const std::exception& cause);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  Sentinel sentinel() const { return sentinel_; }

  // True when this error or any error in its cause chain carries the sentinel.
  bool is(Sentinel s) const;

  // The first error of type T in the chain (this one included), or nullptr.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* hit = dynamic_cast<const T*>(e)) return hit;
    }
    return nullptr;
  }

  // Polymorphic copy, so wrapping keeps the dynamic type of the cause.
  virtual std::shared_ptr<const Error> clone() const;

 protected:
  // Subclasses that compute their text after construction set it here.
  void setText(std::string text) { text_ = std::move(text); }

 private:
  std::string text_;
  Sentinel sentinel_ = Sentinel::None;
  std::shared_ptr<const Error> cause_;
};

// Formats a message the way the rest of the program writes them.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Runs fn; any exception it throws is rethrown wrapped with the context.
template <class Fn>
auto wrapErrors(std::string_view context, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw Error::wrap(context, e);
  }
}

// Errors that come from errno: "op path: no such file or directory".
Error errnoError(std::string_view op, std::string_view path, int err);
// strerror in the lower-case form the rest of our messages use.
std::string errnoText(int err);

}  // namespace murkle

namespace murkle {
// Thrown (not derived from std::exception, so no error handler swallows it) when a
// command must end the process at once with a status: a bad flag of an exit-on-error
// flag set (2) or its help request (0). Only main turns it into the exit status.
struct ExitRequest {
  int status;
};
}  // namespace murkle
