/*
 * Checks how conflict copies are named: a " (conflict - device - date)" marker goes before the
 * last extension, with unsafe device characters replaced. uniqueConflictCopyRel adds " (n)" from 2
 * when a name is taken, judged either by a callback or by the directory on disk, and
 * isConflictCopyName recognises the finished pattern. The last test covers clampBelowUnmapped,
 * which holds a checkpoint candidate just below a limit.
 */
#include "sync/conflict_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "sync/session.h"

namespace murkle::sync {
namespace {

namespace fs = std::filesystem;

// Noon UTC keeps the local calendar date the same in every zone from -11 to +11.
const Time kDay = Time::parse("2026-03-05T12:00:00Z");

TEST(ConflictNames, Names) {
  struct Case {
    std::string rel, device, want;
  };
  // Only the last extension is split off, and a leading-dot name has an empty stem, so its copy
  // starts with a space. Parentheses, slash, colon and tab become '-', and a blank device name
  // becomes "device".
  const Case cases[] = {
      {"report.docx", "Laptop", "report (conflict - Laptop - 2026-03-05).docx"},
      {"archive.tar.gz", "Laptop", "archive.tar (conflict - Laptop - 2026-03-05).gz"},
      {"README", "Laptop", "README (conflict - Laptop - 2026-03-05)"},
      {".profile", "Laptop", " (conflict - Laptop - 2026-03-05).profile"},
      {"docs/a.txt", "Laptop", "docs/a (conflict - Laptop - 2026-03-05).txt"},
      {"a.txt", "Bob's PC (home)", "a (conflict - Bob's PC -home- - 2026-03-05).txt"},
      {"a.txt", "   ", "a (conflict - device - 2026-03-05).txt"},
      {"a.txt", "x/y:z\t", "a (conflict - x-y-z- - 2026-03-05).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflictCopyRel(c.rel, c.device, kDay), c.want);
}

TEST(ConflictNames, UniqueNumbering) {
  std::set<std::string> taken = {"report (conflict - Laptop - 2026-03-05).docx",
                                 "report (conflict - Laptop - 2026-03-05) (2).docx"};
  auto isTaken = [&](const std::string& r) { return taken.count(r) > 0; };
  // Two names are taken, so the number is 3, placed before the extension.
  EXPECT_EQ(uniqueConflictCopyRel("report.docx", "Laptop", kDay, isTaken),
            "report (conflict - Laptop - 2026-03-05) (3).docx");
  std::set<std::string> readme = {"README (conflict - my.pc - 2026-03-05)"};
  // With no extension in the file name, the number lands before the last dot of the whole built
  // name, which here is inside the device name.
  EXPECT_EQ(uniqueConflictCopyRel("README", "my.pc", kDay, [&](const std::string& r) { return readme.count(r) > 0; }),
            "README (conflict - my (2).pc - 2026-03-05)");
}

TEST(ConflictNames, TakenOnDiskByAnyAlias) {
  // The process id keeps parallel runs apart, and remove_all clears what an earlier run left.
  fs::path dir = fs::temp_directory_path() / ("murkle-conflict-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "docs");
  // Another spelling of the plain copy name counts as taken.
  std::ofstream(dir / "docs" / "A (CONFLICT - laptop - 2026-03-05).TXT") << "x";
  EXPECT_EQ(uniqueConflictCopyRel(dir.string(), "docs/a.txt", "Laptop", kDay),
            "docs/a (conflict - Laptop - 2026-03-05) (2).txt");
  // A directory that does not exist holds no copies, so the plain name is free.
  EXPECT_EQ(uniqueConflictCopyRel(dir.string(), "other/b.txt", "Laptop", kDay),
            "other/b (conflict - Laptop - 2026-03-05).txt");
  fs::remove_all(dir);
}

TEST(ConflictNames, Recognition) {
  // A device name may itself contain " - ", and a numbered suffix or a missing extension is still
  // recognised.
  for (std::string yes : {"report (conflict - Laptop - 2026-03-05).docx", "d/x (conflict - a - b - 2026-03-05) (2)",
                          "(conflict - X - 1999-12-31)"}) {
    EXPECT_TRUE(isConflictCopyName(yes)) << yes;
  }
  // These are refused for, in order: no closing parenthesis, a two-digit year, an empty device,
  // the marker in a directory with more path after it, a newline in the device, and a one-digit
  // month.
  for (std::string no : {"report (conflict -  - 2026-03-05", "(conflict - X - 26-03-05)", "(conflict - - 2026-03-05)",
                         "(conflict - X - 2026-03-05)/inner.txt", "(conflict - a\nb - 2026-03-05)",
                         "(conflict - X - 2026-3-05)"}) {
    EXPECT_FALSE(isConflictCopyName(no)) << no;
  }
}

TEST(Checkpoint, ClampBelowUnmapped) {
  Time last = Time::parse("2026-01-01T00:00:00Z");
  Time cand = Time::parse("2026-01-01T00:00:10Z");
  Time limit = Time::parse("2026-01-01T00:00:05Z");
  auto [held, ok] = clampBelowUnmapped(cand, limit, last);
  // A candidate past the limit is held one nanosecond below it, so 00:00:05 becomes
  // 00:00:04.999999999.
  EXPECT_EQ(held.rfc3339Nano(), "2026-01-01T00:00:04.999999999Z");
  EXPECT_TRUE(ok);
  // A default Time as the limit means no clamp.
  auto [free, ok2] = clampBelowUnmapped(cand, Time(), last);
  EXPECT_TRUE(free.sameInstant(cand));
  EXPECT_TRUE(ok2);
  // Held at or below the last checkpoint: nothing to send.
  EXPECT_FALSE(clampBelowUnmapped(cand, last.addNanos(1), last).second);
  EXPECT_FALSE(clampBelowUnmapped(last, Time(), last).second);
  EXPECT_TRUE(clampBelowUnmapped(Time::parse("2026-01-01T00:00:03Z"), limit, last).first.sameInstant(
      Time::parse("2026-01-01T00:00:03Z")));
}

}  // namespace
}  // namespace murkle::sync
