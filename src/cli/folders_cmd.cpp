/*
 * Lists the resolved sync folders or, with "add", appends a local-directory/prefix pair to the
 * configuration. Adding first turns a single-root configuration into an explicit empty-prefix root
 * folder in memory. It then resolves the enlarged set to validate it and checks whether the new
 * prefix collides with a directory already under the empty-prefix root, which leads to a note, an
 * error, or a forced warning. The configuration is saved only after those checks pass, and only
 * then is the folder's sentinel written, and only if the directory looks real.
 */
#include "cli/folders_cmd.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "account/text.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "config/config.h"
#include "sync/folders.h"
#include "sync/mount.h"

namespace murkle::cli {

namespace {

// Uses stat, not lstat, so a symlink to a directory counts; any stat failure, including a missing
// path, gives false.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The arguments of each message are listed after it: P the normalised prefix, D the
// colliding directory, L the new local path as typed.
std::string noteClaimedSibling(const std::string& p, const std::string& d, const std::string& l) {
  // The note used when set.claimableSiblingCollision(local) holds; the add then goes ahead without
  // --force.
  auto q = goQuote(p);
  return fmt::format(
      "note: prefix {} matches existing directory {} under the empty-prefix root, but {} is an\n"
      "      independent sibling on disk (neither contains the other). Claiming prefix {} for it:\n"
      "      from the next sync pass the empty-prefix walk SKIPS {} and that pass scrubs this device's\n"
      "      stale tracking for those paths WITHOUT deleting their cloud copies, so cloud {}/... rebinds\n"
      "      to {}. A copy of those files still lingers under the empty-prefix root; move or delete it there\n"
      "      once the rebind has synced if you don't want the duplicate on disk.\n",
      q, d, l, q, d, q, l);
}

// Thrown as the error text when the collision is not a claimable sibling and --force was not
// given, so nothing is saved.
std::string errorNested(const std::string& p, const std::string& d, const std::string& l) {
  auto q = goQuote(p);
  return fmt::format(
      "prefix {} collides with existing directory {} under the empty-prefix root, and {} is nested with it on "
      "disk (one contains the other):\n"
      "  those files currently sync at cloud path {}/... via the empty prefix, but claiming\n"
      "  prefix {} makes the sync walk skip that subtree (they stop syncing via the root) and\n"
      "  pull routes {}/... to {} instead — which would double-sync the same on-disk subtree.\n"
      "  Fix: add an independent sibling folder instead, or delete the colliding subdir,\n"
      "  then retry — or pass --force to add anyway (the walk will still skip {}).",
      q, d, l, q, q, q, l, d);
}

// Printed in place of errorNested when --force is given; the colliding prefix is then saved all
// the same.
std::string warnForced(const std::string& p, const std::string& d, const std::string& l) {
  return fmt::format(
      "warn: prefix {} collides with existing directory {} under the empty-prefix root, and {} is nested with it "
      "on disk; adding anyway (--force).\n"
      "      From the next sync pass on, the walk SKIPS {}, so those files stop syncing via the empty prefix;\n"
      "      that same pass scrubs this device's stale tracking for them WITHOUT deleting their cloud copies.\n"
      "      To keep syncing them, MOVE them into {} (the new folder). Do NOT delete {} before a sync pass has\n"
      "      run: removing the files first looks like an ordinary local delete and WILL tombstone their cloud\n"
      "      copies. Until the scrub runs and the root copy is gone, those paths are neither re-uploaded nor\n"
      "      deletable — they stay as-is on the server.\n",
      goQuote(p), d, l, d, l, d);
}

// The note for an existing directory that is neither a distinct mount nor holding real content; no
// sentinel is written.
std::string noteEmpty(const std::string& l) {
  return fmt::format(
      "note: {} is present but empty and not a distinct mount; not arming it yet (mount-safety).\n"
      "      The daemon will establish it on the next sync pass once it holds content or is a mounted volume.\n",
      l);
}

// The note for a local path that is not a directory; the path is not created here.
std::string noteMissing(const std::string& l) {
  return fmt::format(
      "note: {} does not exist yet; not creating it (mount-safety).\n"
      "      Create/mount it, then it will be established on the next sync pass — its cloud files are never "
      "tombstoned while it is missing.\n",
      l);
}

}  // namespace

// Only an exact first word "add" goes to cmdFoldersAdd; any other arguments are ignored and the
// list is printed.
void cmdFolders(const std::vector<std::string>& args, Io& io) {
  if (!args.empty() && args[0] == "add") {
    cmdFoldersAdd(std::vector<std::string>(args.begin() + 1, args.end()), io);
    return;
  }
  config::Config cfg = config::loadConfig();
  auto folders = sync::resolveFolders(cfg);
  sync::printFolders(io.out, folders);
  // An empty SyncFolders means the configuration still uses the single sync root, so the hint
  // follows the listing.
  if (cfg.SyncFolders.empty()) {
    io.out << "\n(single-root mode — add a folder with `folders add --local <path> --prefix <name>`;\n"
              " your existing root keeps its current cloud paths unchanged, no re-sync)\n";
  }
}

void cmdFoldersAdd(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("folders add", ErrorMode::ExitOnError, io.err);
  auto& localFlag = fs.stringFlag("local", "", "absolute local directory to sync");
  auto& prefixFlag = fs.stringFlag("prefix", "", "stable cloud path prefix for this folder (e.g. Documents)");
  auto& primary = fs.boolFlag("primary", false, "make this the primary folder (hosts .murkle/ system state)");
  auto& force = fs.boolFlag("force", false,
                            "add even if the empty-prefix root has a colliding subdirectory (the walk will still "
                            "skip it)");
  fs.parse(args);
  // Whitespace is trimmed before the emptiness check, so a --local made only of spaces counts as
  // missing.
  std::string local = account::trimSpace(localFlag);
  std::string rawPrefix = account::trimSpace(prefixFlag);
  if (local.empty() || rawPrefix.empty()) throw Error("both --local and --prefix are required");
  // The configuration is JSON text: a path that is not UTF-8 could only be stored
  // altered, and the folder saved would then never be the one on disk.
  if (!isValidUtf8(local)) throw errorf("--local {} is not valid UTF-8; rename the folder first", goQuote(local));
  if (!isValidUtf8(rawPrefix)) throw errorf("--prefix {} is not valid UTF-8", goQuote(rawPrefix));

  config::Config cfg = config::loadConfig();
  // The conversion is only in memory: if a later check throws, nothing is saved and the
  // configuration stays single-root.
  if (cfg.SyncFolders.empty()) {
    std::string root = account::trimSpace(cfg.SyncRoot);
    if (root.empty()) throw Error("no sync_root or sync_folders configured (run `murkle-syncd init` first)");
    // The single root becomes the legacy root: empty prefix, so its cloud paths stay.
    cfg.SyncFolders.push_back({root, "", true});
  }
  // Stored with the raw prefix as typed; the normalised form is used only for the collision check
  // and the sentinel.
  cfg.SyncFolders.push_back({local, rawPrefix, primary});

  // A resolveFolders failure is rethrown with the "invalid folder set after add" context, before
  // anything is written.
  sync::FolderSet set(wrapErrors("invalid folder set after add", [&] { return sync::resolveFolders(cfg); }));
  std::string prefix = sync::normalizePrefix(rawPrefix);
  // There are three outcomes. A claimable sibling only prints a note. A nested collision without
  // --force throws before saving. With --force, a warning is printed and the add proceeds.
  if (auto dir = set.collidingRootSubdir(prefix)) {
    if (set.claimableSiblingCollision(local)) {
      io.err << noteClaimedSibling(prefix, *dir, local);
    } else if (!force) {
      throw Error(errorNested(prefix, *dir, local));
    } else {
      io.err << warnForced(prefix, *dir, local);
    }
  }

  // Saved before the disk checks; a failed sentinel write below only warns and leaves the saved
  // folder in place.
  config::saveConfig(cfg);

  // Arm the folder only when it is plainly real: a mounted volume or a directory with
  // content. An empty plain directory could be a mountpoint whose drive is missing.
  if (isDirectory(local)) {
    if (sync::isDistinctMount(local) || sync::dirHasRealContent(local)) {
      try {
        sync::writeFolderSentinel(local, prefix);
      } catch (const std::exception& e) {
        io.err << "warn: could not mark " << local << " as a mounted sync folder: " << e.what() << "\n";
      }
    } else {
      io.err << noteEmpty(local);
    }
  } else {
    io.err << noteMissing(local);
  }

  io.out << "Folder added.\n";
  // set.folders comes from the resolution done before saving, so it already includes the new
  // folder.
  sync::printFolders(io.out, set.folders);
}

}  // namespace murkle::cli
