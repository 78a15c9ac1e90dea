#include "cli/list.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include "config/state.h"

namespace murkle::cli {

namespace {
// Width in characters as the column layout counts them: one per code point, and one
// per byte that is not part of valid UTF-8.
size_t charCount(const std::string& s) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  size_t n = 0;
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(p, left, &cp);
    if (len <= 0) len = 1;
    p += len;
    left -= len;
    ++n;
  }
  return n;
}
}  // namespace

void cmdList(const std::vector<std::string>&, Io& io) {
  config::State st = config::loadState();
  config::FileMap files = st.snapshot();
  if (files.empty()) {
    io.out << "(no files tracked yet)\n";
    return;
  }
  for (const auto& [path, rec] : files) {
    size_t width = charCount(path);
    std::string pad = width < 40 ? std::string(40 - width, ' ') : std::string();
    io.out << path << pad << fmt::format("  {:>10} bytes  file_id={}\n", rec->SizeBytes, rec->FileID.str());
  }
}

}  // namespace murkle::cli
