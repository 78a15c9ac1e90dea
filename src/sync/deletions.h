#pragma once
// Deletion propagation: turns tracked files that a walk no longer finds into deletions
// on the server, behind the guards that keep an unmounted drive, an emptied folder or
// a mass accident from removing the user's cloud copies.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "sync/path_rules.h"

namespace murkle::sync {

class Session;

// The mass-delete guard looks at plans with more than this many deletions...
inline constexpr size_t kMassDeleteMinCount = 1;
// ...and refuses those that remove at least this share of the tracked files.
inline constexpr double kMassDeleteRatio = 0.5;

struct DeletionPlan {
  std::vector<std::string> scrub;   // drop the tracking only; the cloud copy stays
  std::vector<std::string> remove;  // delete on the server
  bool emptyRoot = false;           // nothing seen while files are tracked
  size_t refused = 0;               // deletions the mass-delete guard held back
};

// Which tracked paths a walk's seen set implies are gone. `scrubTest` (may be empty)
// answers whether a missing path still lies under the legacy root while a prefixed
// folder owns it. `acknowledged` switches the mass-delete guard off.
DeletionPlan planDeletions(const SeenSet& seen, const std::vector<std::string>& tracked, bool acknowledged,
                           const std::function<bool(const std::string&)>& scrubTest);

// Sends the deletions that the seen set of one walk implies; returns how many files
// were deleted on the server. Server failures are printed and retried next pass; only
// cancellation throws.
size_t pushDeletions(Session& session, const Context& ctx, const SeenSet& seen);

}  // namespace murkle::sync
