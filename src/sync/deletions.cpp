/*
 * Turns the tracked paths that a walk no longer sees into deletions on the server. planDeletions
 * is a pure step: it sorts the tracked paths into scrub and remove lists, and its empty-root and
 * mass-delete guards decide first. pushDeletions builds its input from a snapshot of local state,
 * drops the scrubbed paths, reports any guard that fired, and sends each remaining path to
 * deleteOne. A path leaves session state only when its delete succeeds or the server no longer has
 * it, so any other failure is tried again on the next pass.
 */
#include "sync/deletions.h"

#include "api/api_error.h"
#include "base/error.h"
#include "sync/session.h"

namespace murkle::sync {

DeletionPlan planDeletions(const SeenSet& seen, const std::vector<std::string>& tracked, bool acknowledged,
                           const std::function<bool(const std::string&)>& scrubTest) {
  DeletionPlan plan;
  // An empty seen set while files are tracked means the walk found nothing at all. The plan stops
  // here with empty lists, so nothing is scrubbed either. When nothing is tracked, an empty seen
  // set is normal and falls through to an empty plan.
  if (seen.empty() && !tracked.empty()) {
    plan.emptyRoot = true;
    return plan;
  }
  for (const auto& path : tracked) {
    if (seenHasPath(seen, path)) continue;
    // The header allows scrubTest to be empty, so it is tested before the call; without it, every
    // missing path goes to remove.
    if (scrubTest && scrubTest(path)) {
      plan.scrub.push_back(path);
    } else {
      plan.remove.push_back(path);
    }
  }
  // Example: with 10 tracked files and 5 missing, 5 > 1 and 5/10 = 0.5 >= 0.5, so all 5 are
  // refused; 4 missing (0.4) would pass. A single deletion never trips the guard, because the
  // count must exceed kMassDeleteMinCount.
  if (!acknowledged && plan.remove.size() > kMassDeleteMinCount && !tracked.empty() &&
      static_cast<double>(plan.remove.size()) / static_cast<double>(tracked.size()) >= kMassDeleteRatio) {
    // Only the server deletions are held back; the scrub list stays in the plan and is still
    // applied.
    plan.refused = plan.remove.size();
    plan.remove.clear();
  }
  return plan;
}

namespace {

// Deletes one file on the server, conditional on the version this device last synced.
// Returns true when it counts as a deletion done here.
bool deleteOne(Session& session, const std::string& path, const config::FileRecord& rec) {
  Io& io = session.io();
  try {
    session.client().DeleteFile(rec.PlaintextChecksum, rec.FileID);
  } catch (const Error& e) {
    if (const auto* api = e.find<api::ApiError>()) {
      // 404 means the file is already gone on the server, so only the local record is dropped, and
      // this does not count as a deletion done here.
      if (api->status() == 404) {
        session.state().del(path);
        return false;
      }
      // On 409 the local record is kept, so the path stays tracked.
      if (api->status() == 409) {
        io.err << "info: not deleting " << path << " — server has a newer version; pull will restore it\n";
        return false;
      }
    }
    // Any other failure leaves the record in place, so the next walk misses the path again and the
    // delete is retried.
    io.err << "warn: delete " << path << ": " << e.what() << "\n";
    return false;
  } catch (const std::exception& e) {
    io.err << "warn: delete " << path << ": " << e.what() << "\n";
    return false;
  }
  session.state().del(path);
  io.out << "  deleted " << path << "\n";
  return true;
}

}  // namespace

size_t pushDeletions(Session& session, const Context& ctx, const SeenSet& seen) {
  Io& io = session.io();
  // The copy lets the loops below remove entries from session state while they still read each
  // record from the snapshot.
  config::FileMap snapshot = session.state().snapshot();
  std::vector<std::string> tracked;
  tracked.reserve(snapshot.size());
  for (const auto& [path, rec] : snapshot) tracked.push_back(path);

  const FolderSet& folders = session.folders();
  // session.ackMassDelete serves as the acknowledgement that switches the mass-delete guard off.
  DeletionPlan plan = planDeletions(seen, tracked, session.ackMassDelete,
                                    [&](const std::string& p) { return folders.collisionScrubPath(p).has_value(); });

  for (const auto& path : plan.scrub) {
    // Checking before each path lets cancellation stop between files; it is the only exception
    // meant to leave this function.
    ctx.check();
    session.state().del(path);
    io.err << "info: scrubbing " << path
           << " from local state without cloud-delete — its bytes still live under the empty-prefix root (prefix "
              "collision); move them into the prefixed folder or delete the subtree to resolve\n";
  }

  if (plan.emptyRoot) {
    io.err << "warn: sync root appears empty/missing but " << tracked.size()
           << " files are tracked; skipping deletion propagation (mount-safety)\n";
    return 0;
  }
  if (plan.refused > 0) {
    io.err << "warn: refusing to propagate " << plan.refused << " deletions — " << plan.refused << " of "
           << tracked.size()
           << " tracked files vanished from the sync tree in one pass, which looks like an accidental "
              "wipe/partial-clear rather than a deliberate delete. No files were tombstoned server-side.\n"
           << "  • To rehydrate this device from the cloud (undo the local wipe): murkle-syncd sync reset\n"
           << "  • If you really did delete these files and want it propagated:  murkle-syncd sync "
              "--confirm-deletions\n";
    return 0;
  }

  size_t deleted = 0;
  for (const auto& path : plan.remove) {
    ctx.check();
    // Each path is checked against its own folder, so one unmounted folder keeps its files even
    // when other folders were walked normally.
    if (!folders.deletionSafe(path)) {
      io.err << "warn: not deleting " << path << " — its folder is missing/unmounted (mount-safety)\n";
      continue;
    }
    auto it = snapshot.find(path);
    // Paths without a record in the snapshot are skipped rather than dereferenced.
    if (it == snapshot.end() || !it->second) continue;
    if (deleteOne(session, path, *it->second)) ++deleted;
  }
  return deleted;
}

}  // namespace murkle::sync
