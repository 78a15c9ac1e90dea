/*
 * Builds conflict-copy names of the form "stem (conflict - device - YYYY-MM-DD).ext" in the
 * original's directory, appending " (n)" from 2 upward until the caller's taken predicate returns
 * false. The overload taking a folder path lists that directory once. It treats a candidate as
 * taken when findAlias finds a match for its base name among the entries. isConflictCopyName
 * recognises such names from the file name alone.
 */
#include "sync/conflict_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/error.h"
#include "sync/local_fs.h"
#include "sync/path_rules.h"

namespace murkle::sync {

namespace {

// Splits a name at its last ".": ("archive.tar", ".gz"), (".profile" -> "", ".profile").
std::pair<std::string, std::string> stemAndExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::pair<std::string, std::string> dirAndBase(std::string_view rel) {
  std::string p = slashed(rel);
  size_t slash = p.rfind('/');
  // A top-level path gets an empty directory, and withDir then adds no separator.
  if (slash == std::string::npos) return {"", p};
  return {p.substr(0, slash), p.substr(slash + 1)};
}

std::string withDir(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

bool isDigits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// " - dddd-dd-dd)" at pos.
bool dateTailAt(std::string_view s, size_t pos) {
  if (s.substr(pos, 3) != " - ") return false;
  pos += 3;
  // Each separator index is checked against the size before it is read.
  return isDigits(s, pos, 4) && pos + 4 < s.size() && s[pos + 4] == '-' && isDigits(s, pos + 5, 2) &&
         pos + 7 < s.size() && s[pos + 7] == '-' && isDigits(s, pos + 8, 2) && pos + 10 < s.size() &&
         s[pos + 10] == ')';
}

}  // namespace

std::string sanitizeForFilename(std::string_view deviceName) {
  std::string out;
  out.reserve(deviceName.size());
  for (char c : deviceName) {
    switch (c) {
      // Each listed character becomes '-', so "a/b:c" becomes "a-b-c".
      case '"': case '(': case ')': case '*': case '/': case ':': case '<': case '>': case '?':
      case '\\': case '|':
        out += '-';
        break;
      default:
        // Bytes below 32 become '-'. The unsigned cast keeps UTF-8 bytes and DEL unchanged.
        out += static_cast<unsigned char>(c) < 32 ? '-' : c;
    }
  }
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = out.size();
  while (b < e && isSpace(out[b])) ++b;
  while (e > b && isSpace(out[e - 1])) --e;
  out = out.substr(b, e - b);
  // A name that is empty, or becomes empty after trimming whitespace, is replaced by "device".
  return out.empty() ? "device" : out;
}

std::string conflictCopyRel(std::string_view rel, std::string_view deviceName, const Time& when) {
  auto [dir, base] = dirAndBase(rel);
  auto [stem, ext] = stemAndExt(base);
  // The first ten characters of the local RFC 3339 time are the YYYY-MM-DD date.
  std::string date = when.local().rfc3339().substr(0, 10);
  // For example, "docs/report.pdf" from device "Lap:top" becomes "docs/report (conflict - Lap-top
  // - YYYY-MM-DD).pdf".
  return withDir(dir, fmt::format("{} (conflict - {} - {}){}", stem, sanitizeForFilename(deviceName), date, ext));
}

std::string uniqueConflictCopyRel(std::string_view rel, std::string_view deviceName, const Time& when,
                                  const std::function<bool(const std::string&)>& taken) {
  std::string first = conflictCopyRel(rel, deviceName, when);
  if (!taken(first)) return first;
  auto [dir, base] = dirAndBase(first);
  auto [stem, ext] = stemAndExt(base);
  // The counter goes after the full conflict stem, as in "report (conflict - X - YYYY-MM-DD)
  // (2).pdf". The loop has no limit and ends only when taken returns false.
  for (int n = 2;; ++n) {
    std::string candidate = withDir(dir, fmt::format("{} ({}){}", stem, n, ext));
    if (!taken(candidate)) return candidate;
  }
}

std::string uniqueConflictCopyRel(const std::string& folderLocalPath, std::string_view rel,
                                  std::string_view deviceName, const Time& when) {
  std::string dirRel = dirAndBase(rel).first;
  std::string dirPath = dirRel.empty() ? folderLocalPath : folderLocalPath + "/" + dirRel;
  std::vector<std::string> names;
  // A missing directory leaves the list empty, so the first candidate is used. Any other open
  // error throws.
  int fd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    Fd dir(fd);
    names = listDir(dir.get(), dirPath);
  } else if (errno != ENOENT) {
    throw errnoError("open", dirPath, errno);
  }
  return uniqueConflictCopyRel(rel, deviceName, when, [&](const std::string& candidate) {
    // Only the base name is compared, because every candidate lies in the same directory.
    return !findAlias(names, dirAndBase(candidate).second).empty();
  });
}

bool isConflictCopyName(std::string_view path) {
  std::string p = slashed(path);
  std::string_view name = p;
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  constexpr std::string_view open = "(conflict - ";
  // Every occurrence of the opening is tried, so a device name that itself contains "(conflict - "
  // still matches.
  for (size_t i = name.find(open); i != std::string_view::npos; i = name.find(open, i + 1)) {
    size_t start = i + open.size();
    // ".+" needs at least one character and never crosses a line break.
    for (size_t j = start + 1; j < name.size(); ++j) {
      if (name[j - 1] == '\n') break;
      // Every later position is tried for the " - date)" tail, so device names containing " - "
      // are accepted. Text may follow the ')', such as " (2)" or an extension.
      if (dateTailAt(name, j)) return true;
    }
  }
  return false;
}

}  // namespace murkle::sync
