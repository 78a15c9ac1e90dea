/*
 * Tests the path predicates sync relies on. These cover prefix ownership that ignores case, slash
 * direction and Unicode normalization form. They also cover which relative paths are safe, which
 * names the local walk reports, and the reserved .murkle/system area. The rest check name limits
 * for Windows and for this machine, and SeenSet lookups that treat the same spelling variants as
 * one path.
 */
#include "sync/path_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murkle::sync {
namespace {

TEST(PathRules, PrefixOwnershipAndRemainder) {
  struct Case {
    std::string path, prefix;
    bool owns;
    std::string rest;
  };
  // Ownership is by whole segments, so PhotosX is not under Photos. A path equal to the prefix is
  // owned with an empty rest. An empty prefix owns nothing, and the rest is then the whole path.
  const Case cases[] = {
      {"Photos/x", "photos", true, "x"},
      {"PhotosX/y", "Photos", false, "y"},
      {"Photos", "Photos", true, ""},
      {"Foto/Bild.JPG", "foto", true, "Bild.JPG"},
      {"Foto", "foto", true, ""},
      {"a\\b\\c", "A/B", true, "c"},
      {"Cafe\u0301/x", "caf\u00e9", true, "x"},  // NFD path under an NFC prefix
      {"any/thing", "", false, "any/thing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloudPrefixOwns(c.path, c.prefix), c.owns) << c.path << " under " << c.prefix;
    EXPECT_EQ(restAfterPrefix(c.path, c.prefix), c.rest) << c.path << " under " << c.prefix;
  }
}

TEST(PathRules, SafeRelativePaths) {
  // Refused: empty, . and .. segments, absolute and drive-letter paths, trailing or doubled
  // slashes, and backslash-separated "..". An embedded NUL is refused too; the length-3
  // constructor keeps it in the string. C:a, with no separator after the colon, passes.
  for (const std::string& bad : std::vector<std::string>{"", ".", "a/../b", "./a", "/a", "a/", "a//b", "C:\\a", "c:/a", "..", "a\\..\\b",
                          std::string("a\0b", 3)}) {
    EXPECT_FALSE(isSafeRelPath(bad)) << bad;
  }
  for (std::string good : {"a", "a/b", "C:a", ".hidden/x", "a b/c.d"}) EXPECT_TRUE(isSafeRelPath(good)) << good;
}

TEST(PathRules, WhatTheWalkReports) {
  struct Case {
    std::string rel;
    bool primary, reported;
  };
  // Hidden names are never reported, except .murkle at the top of the primary folder. A .murkle
  // directory deeper down is an ordinary name, though its hidden children still are not reported.
  // Backslashes, invalid UTF-8 and .. segments are never reported.
  for (const auto& c : std::vector<Case>{
           {"a/b.txt", false, true},
           {".murkle-folder", true, false},
           {"x/.syncd-0011", true, false},
           {".hidden/x", true, false},
           {".murkle/system/devices/a.json", true, true},
           {".murkle/system/devices/a.json", false, false},
           {"a/.murkle/x", true, true},
           {"a/.murkle/.x", true, false},
           {"back\\slash", false, false},
           {"bad\xff/x", false, false},
           {"a/../b", false, false},
       }) {
    EXPECT_EQ(walkReportsPath(c.rel, c.primary), c.reported) << c.rel << " primary=" << c.primary;
  }
  // A remote path must also be the one the walk reports for that file.
  EXPECT_TRUE(walkReportsRemote(".murkle/system/a", ".murkle/system/a", true));
  EXPECT_FALSE(walkReportsRemote("Docs/.murkle/system/a", ".murkle/system/a", true));
  EXPECT_TRUE(walkReportsRemote("Docs/a.txt", "a.txt", false));
  EXPECT_FALSE(walkReportsRemote("Docs\\a.txt", "a.txt", false));
}

TEST(PathRules, ReservedSystemState) {
  // A leading ./ and backslashes are accepted. .murkle/system matches case-sensitively and as
  // whole segments, and .murkle alone is not reserved.
  for (std::string yes : {".murkle/system", "./.murkle/system/x", ".murkle\\system\\devices\\a\\state.json"}) {
    EXPECT_TRUE(isReservedSystemStateRel(yes)) << yes;
  }
  for (std::string no : {".murkle/systemx", ".murkle/other", ".Murkle/system", ".murkle"}) {
    EXPECT_FALSE(isReservedSystemStateRel(no)) << no;
  }
}

TEST(PathRules, WindowsGate) {
  // Device names match regardless of case and extension, with COM and LPT numbers 1 to 9 only. A
  // leading space or a longer word is not a device name.
  for (std::string r : {"con", "Con.txt", "LPT9.tar.gz", "nul", "COM1"}) EXPECT_TRUE(isDOSReserved(r)) << r;
  for (std::string r : {"CONSOLE", "COM0", "COM10", " CON"}) EXPECT_FALSE(isDOSReserved(r)) << r;

  for (std::string s : {"a ", "a.", "a\tb", "a:b", "a?b", "a|b", "a\"b", "x<y", "CON.txt"}) {
    EXPECT_TRUE(isWindowsIllegalSegment(s)) << s;
  }
  // The literal is split so that \x7f is not read together with b as one longer hex escape. DEL
  // and an empty segment are not illegal.
  for (std::string s : {"", "a\x7f" "b", "normal.txt", ".hidden"}) EXPECT_FALSE(isWindowsIllegalSegment(s)) << s;

  // The segment limit counts bytes: 255 a's pass, 256 fail, and so does a segment of 128 é at 256
  // bytes. The whole path allows 1024 bytes, and a doubled slash is not refused by this gate.
  std::string seg255(255, 'a');
  std::string seg256(256, 'a');
  // 128 two-byte characters: 256 bytes, far fewer than 255 characters.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\u00e9";
  EXPECT_TRUE(isDistributableToWindows(seg255));
  EXPECT_FALSE(isDistributableToWindows(seg256));
  EXPECT_FALSE(isDistributableToWindows("d/" + wide));
  std::string p1024 = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/" +
                      std::string(200, 'd') + "/" + std::string(220, 'e');
  ASSERT_EQ(p1024.size(), 1024u);
  EXPECT_TRUE(isDistributableToWindows(p1024));
  EXPECT_FALSE(isDistributableToWindows(p1024 + "e"));
  EXPECT_TRUE(isDistributableToWindows("a//b"));
  EXPECT_FALSE(isDistributableToWindows("docs/CON.txt"));
}

TEST(PathRules, LocalGate) {
  // Here a segment may be 255 bytes and the whole path may not exceed 4096 bytes.
  EXPECT_TRUE(isMaterializableHere("/r/" + std::string(255, 'a'), std::string(255, 'a')));
  EXPECT_FALSE(isMaterializableHere("/r/" + std::string(256, 'a'), std::string(256, 'a')));
  EXPECT_FALSE(isMaterializableHere(std::string(4097, 'a'), "a"));
  // Names Windows refuses are fine here.
  EXPECT_TRUE(isMaterializableHere("/r/CON.txt", "CON.txt"));
}

// seenHasPath finds a path added with another case, with backslashes, or in NFD instead of NFC.
TEST(PathRules, SeenSetFindsAliases) {
  SeenSet seen;
  seen.add("Docs/Photo.JPG");
  seen.add("caf\u00e9.txt");
  EXPECT_TRUE(seenHasPath(seen, "Docs/Photo.JPG"));
  EXPECT_TRUE(seenHasPath(seen, "docs/photo.jpg"));
  EXPECT_TRUE(seenHasPath(seen, "docs\\photo.jpg"));
  EXPECT_TRUE(seenHasPath(seen, "Cafe\u0301.txt"));
  EXPECT_FALSE(seenHasPath(seen, "docs/other.jpg"));
}

}  // namespace
}  // namespace murkle::sync
