/*
 * Decides whether each configured sync folder still sits on the volume it was armed on, using a
 * small JSON marker inside the folder that records the folder's st_dev. readMarkerText reads the
 * marker without following a link and caps it at 64 KiB. readFolderSentinel parses it and turns
 * any failure into "no marker". folderOnline compares the recorded dev with the directory's
 * current one. ensureFoldersMounted writes markers only where losing data is impossible or
 * unlikely, and otherwise only warns on the session's error stream, so it never throws.
 */
#include "sync/mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/quote.h"
#include "sync/folders.h"
#include "sync/session.h"

namespace murkle::sync {

namespace {

// A marker is a few hundred bytes; anything far larger is not one of ours.
constexpr off_t kMaxMarkerBytes = 64 * 1024;

// Names that volumes and desktops create on their own; they do not make an empty
// mountpoint look like a real folder.
constexpr std::array<std::string_view, 7> kIgnoredNames = {
    ".DS_Store", ".Trashes", ".Spotlight-V100", ".fseventsd", "Thumbs.db", "desktop.ini", "lost+found",
};

std::string markerPath(const std::string& dir) { return dir + "/" + std::string(kFolderMarkerName); }

// The marker's text, read without following a link and without blocking on a pipe
// someone put in its place.
std::optional<std::string> readMarkerText(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the marker is a link, and O_NONBLOCK keeps the open from
  // waiting for a writer when the marker is a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st;
  // The size is checked before reading, but the loop checks the total again because the file can
  // grow after fstat.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxMarkerBytes;
  while (ok) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    // A read error or a total over the cap clears ok; on overflow the chunk is still appended, but
    // the loop then ends and the text is discarded.
    if (n < 0 || text.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxMarkerBytes)) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<uint64_t> statDev(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_dev);
}

std::optional<FolderSentinel> readFolderSentinel(const std::string& dir) {
  auto text = readMarkerText(markerPath(dir));
  if (!text) return std::nullopt;
  try {
    Json j = parseJsonObject(*text);
    FolderSentinel s;
    s.Note = json::getString(j, "note");
    s.Prefix = json::getString(j, "prefix");
    s.Dev = json::getUint(j, "dev");
    s.CreatedAt = json::getTime(j, "created_at");
    // A dev of 0 counts as no marker at all, so folderOnline can never match it.
    if (s.Dev == 0) return std::nullopt;
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void writeFolderSentinel(const std::string& dir, std::string_view prefix) {
  // statDev follows links, so the recorded dev is that of the directory the path resolves to.
  auto dev = statDev(dir);
  if (!dev) throw errorf("cannot determine volume identity for {}", goQuote(dir));
  Json j = Json::object();
  j["note"] = std::string(kFolderMarkerNote);
  j["prefix"] = std::string(prefix);
  j["dev"] = *dev;
  j["created_at"] = Time::nowUTC().rfc3339Nano();
  writeFileAtomic(markerPath(dir), dumpIndented(j), 0600);
}

bool isDistinctMount(const std::string& dir) {
  std::string self = absPath(dir);
  std::string parent = dirName(self);
  // dirName of "/" is "/", so a volume root compares equal to its parent and returns false before
  // any stat.
  if (parent == self) return false;  // a volume root is its own parent
  auto a = statDev(self);
  auto b = statDev(parent);
  // If either stat fails the answer is false.
  return a && b && *a != *b;
}

bool dirHasRealContent(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool real = false;
  while (!real) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    // Both the end of the directory and a read error stop the scan with what was found so far.
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == kFolderMarkerName) continue;
    bool ignored = false;
    for (auto n : kIgnoredNames) ignored = ignored || name == n;
    // For example, a directory holding only the marker and .DS_Store yields false, while one
    // holding a.txt yields true and stops the loop.
    real = !ignored;
  }
  ::closedir(d);
  return real;
}

bool folderOnline(const std::string& dir) {
  if (!isDir(dir)) return false;
  auto marker = readFolderSentinel(dir);
  if (!marker) return false;
  auto dev = statDev(dir);
  // The recorded dev must equal the current one, so a marker copied into a folder on another
  // volume does not make that folder online.
  return dev && *dev == marker->Dev;
}

size_t countTrackedFiles(Session& session, std::string_view localPath, std::string_view prefix) {
  size_t n = 0;
  const FolderSet& set = session.folders();
  // Every entry in the state snapshot is routed through the folder set, so the cost is linear in
  // the number of tracked paths.
  for (const auto& [path, rec] : session.state().snapshot()) {
    auto r = set.split(path);
    if (r && r->folder.LocalPath == localPath && r->folder.Prefix == prefix) ++n;
  }
  return n;
}

bool folderHasTrackedFiles(Session& session, std::string_view localPath, std::string_view prefix) {
  // The whole snapshot is counted; there is no early exit at the first match.
  return countTrackedFiles(session, localPath, prefix) > 0;
}

void ensureFoldersMounted(Session& session, const std::vector<config::SyncFolder>& folders, bool legacy) {
  auto& err = session.io().err;
  auto arm = [&](const config::SyncFolder& f) {
    try {
      writeFolderSentinel(f.LocalPath, f.Prefix);
    } catch (const std::exception& e) {
      err << "warn: arm sync folder " << goQuote(f.LocalPath) << ": " << e.what() << "\n";
    }
  };

  for (const auto& f : folders) {
    struct stat st;
    if (::stat(f.LocalPath.c_str(), &st) != 0) {
      int e = errno;
      // Any failure other than ENOENT, for example EACCES, skips the folder with only a warning.
      if (e != ENOENT) {
        err << "warn: stat sync folder " << goQuote(f.LocalPath) << ": " << errnoError("stat", f.LocalPath, e).what()
            << "\n";
        continue;
      }
      if (!legacy) {
        // A configured folder that is gone may be an unplugged drive: creating it would
        // give an empty folder whose files all look deleted.
        err << "warn: sync folder " << goQuote(f.LocalPath)
            << " is missing/unmounted; not creating it (mount-safety) — its cloud files will not be tombstoned\n";
        continue;
      }
      // Only a legacy configuration creates a missing folder, which is then armed on the volume it
      // was created on.
      try {
        makeDirs(f.LocalPath, 0700);
      } catch (const std::exception& ex) {
        err << "warn: create sync folder " << goQuote(f.LocalPath) << ": " << ex.what() << "\n";
        continue;
      }
      arm(f);
      continue;
    }
    // A non-directory is skipped without a warning, and an online folder needs no new marker.
    if (!S_ISDIR(st.st_mode) || folderOnline(f.LocalPath)) continue;
    // Arming is allowed when the folder has real content, or when no tracked file maps to it and
    // nothing could look deleted.
    if (dirHasRealContent(f.LocalPath) || !folderHasTrackedFiles(session, f.LocalPath, f.Prefix)) {
      arm(f);
      continue;
    }
    // The remaining case is an empty, unmarked folder with tracked files; it is left unarmed, so
    // folderOnline stays false for it.
    err << "warn: sync folder " << goQuote(f.LocalPath) << " is present but empty and unmarked while "
        << countTrackedFiles(session, f.LocalPath, f.Prefix)
        << " tracked files map to it — treating as an unmounted/empty mountpoint and NOT tombstoning its cloud "
           "files (mount-safety)\n";
  }
}

}  // namespace murkle::sync
