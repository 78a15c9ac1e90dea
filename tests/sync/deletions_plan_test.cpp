#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sync/deletions.h"

namespace murkle::sync {
namespace {

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("f" + std::to_string(i) + ".txt");
  return out;
}

SeenSet seenOf(const std::vector<std::string>& paths) {
  SeenSet s;
  for (const auto& p : paths) s.add(p);
  return s;
}

TEST(DeletionPlan, MassDeleteGuardThresholds) {
  struct Case {
    int tracked, gone;
    bool ack;
    size_t wantDeletes, wantRefused;
  };
  const Case cases[] = {
      {10, 1, false, 1, 0},  {10, 4, false, 4, 0}, {10, 5, false, 0, 5},  // one half is refused
      {2, 2, false, 0, 2},   {1, 1, false, 1, 0},                         // a single deletion always passes
      {10, 8, true, 8, 0},   {2, 2, true, 2, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tracked = numbered(c.tracked);
    // A one-file tree would leave nothing seen; keep an untracked file on disk.
    std::vector<std::string> present = {"untracked.txt"};
    present.insert(present.end(), tracked.begin() + c.gone, tracked.end());
    DeletionPlan plan = planDeletions(seenOf(present), tracked, c.ack, {});
    SCOPED_TRACE(std::to_string(c.gone) + " of " + std::to_string(c.tracked) + (c.ack ? " acknowledged" : ""));
    EXPECT_FALSE(plan.emptyRoot);
    EXPECT_EQ(plan.remove.size(), c.wantDeletes);
    EXPECT_EQ(plan.refused, c.wantRefused);
  }
}

TEST(DeletionPlan, EmptySeenSetStopsEverythingIncludingScrubs) {
  DeletionPlan plan = planDeletions(SeenSet(), {"a", "Photos/b", "c"}, true, [](const std::string&) { return true; });
  EXPECT_TRUE(plan.emptyRoot);
  EXPECT_TRUE(plan.scrub.empty());
  EXPECT_TRUE(plan.remove.empty());
  EXPECT_EQ(plan.refused, 0u);

  // Nothing seen and nothing tracked is simply nothing to do.
  DeletionPlan none = planDeletions(SeenSet(), {}, false, {});
  EXPECT_FALSE(none.emptyRoot);
}

TEST(DeletionPlan, CaseOrCompositionAliasCountsAsPresent) {
  // Tracked in NFC lower case, found in upper case and decomposed form.
  std::vector<std::string> tracked = {"photo.jpg", "caf\xc3\xa9.txt", "gone.txt", "keep.txt"};
  DeletionPlan plan = planDeletions(seenOf({"Photo.JPG", "CAFE\xcc\x81.txt", "keep.txt"}), tracked, false, {});
  EXPECT_EQ(plan.remove, std::vector<std::string>{"gone.txt"});
}

TEST(DeletionPlan, ScrubsAreNotDeletionsAndSurviveARefusal) {
  std::vector<std::string> tracked = {"Photos/a.jpg", "Photos/b.jpg", "x", "y", "keep"};
  auto scrub = [](const std::string& p) { return p.rfind("Photos/", 0) == 0; };

  DeletionPlan plan = planDeletions(seenOf({"keep", "x", "y"}), tracked, false, scrub);
  EXPECT_EQ(std::set<std::string>(plan.scrub.begin(), plan.scrub.end()),
            (std::set<std::string>{"Photos/a.jpg", "Photos/b.jpg"}));
  EXPECT_TRUE(plan.remove.empty());
  EXPECT_EQ(plan.refused, 0u);

  // x and y gone as well: 2 of 5 deletions pass; with keep gone too, 3 of 5 are refused
  // while the scrubs still happen.
  EXPECT_EQ(planDeletions(seenOf({"keep"}), tracked, false, scrub).remove.size(), 2u);
  DeletionPlan refused = planDeletions(seenOf({"other"}), tracked, false, scrub);
  EXPECT_EQ(refused.refused, 3u);
  EXPECT_TRUE(refused.remove.empty());
  EXPECT_EQ(refused.scrub.size(), 2u);
}

}  // namespace
}  // namespace murkle::sync
