// Keeping the local bytes of a file under a conflict-copy name beside it, before an
// incoming version or deletion takes the file's own name.

#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "sync/conflict_names.h"
#include "sync/session.h"

namespace murkle::sync {

void Session::makeConflictCopy(const std::string& cloudPath) {
  if (isReservedSystemStateRel(cloudPath)) {
    io_.err << "info: skipping conflict copy for reserved system state " << cloudPath << "\n";
    return;
  }
  SyncFolder folder;
  std::string rel;
  if (auto route = folders_.split(cloudPath)) {
    folder = route->folder;
    rel = route->rel;
  } else {
    folder = folders_.primary();
    rel = slashed(cloudPath);
  }

  LocalTarget source = locate(folder.LocalPath, rel, false);
  Fd in = wrapErrors("read local for conflict copy", [&] { return openRegularForRead(source); });

  std::vector<std::string> names =
      wrapErrors("mkdir conflict copy", [&] { return listDir(source.parent.get(), source.parentPath()); });
  std::string copyRel = uniqueConflictCopyRel(source.rel(), cfg_.DeviceName, Time::now(), [&](const std::string& r) {
    std::string base = r.substr(r.rfind('/') == std::string::npos ? 0 : r.rfind('/') + 1);
    return !findAlias(names, base).empty();
  });
  std::string copyName = copyRel.substr(copyRel.rfind('/') == std::string::npos ? 0 : copyRel.rfind('/') + 1);

  LocalTarget dest;
  dest.root = source.root;
  dest.parentRel = source.parentRel;
  dest.name = copyName;
  dest.parent = Fd(::dup(source.parent.get()));
  if (!dest.parent.valid()) throw errnoError("write conflict copy: dup", source.parentPath(), errno);

  auto out = wrapErrors("write conflict copy", [&] { return std::make_unique<DirAtomicFile>(dest, 0600); });
  std::exception_ptr writeFailure;
  try {
    readChunks(in.get(), source.path(), 256 * 1024, [&](ByteView b) {
      try {
        out->write(b);
      } catch (...) {
        writeFailure = std::current_exception();
        throw;
      }
    });
  } catch (const std::exception& e) {
    if (writeFailure) throw Error::wrap("write conflict copy", e);
    throw Error::wrap("read local for conflict copy", e);
  }
  // Durable at once, name included: the original is replaced or removed right after,
  // and a crash must not leave that durable while the copy of the local edit is not.
  wrapErrors("write conflict copy", [&] {
    out->commit(true);
    syncDirFd(dest.parent.get(), dest.parentPath());
  });
  io_.out << "  conflict on " << cloudPath << ": kept local copy as " << sync::cloudPath(folder, dest.rel()) << "\n";
}

}  // namespace murkle::sync
