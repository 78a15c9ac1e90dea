/*
 * Checks the two normal path forms. canonicalPath is the display form: it turns backslashes into
 * slashes, composes decomposed characters and replaces invalid UTF-8 with the fffd replacement,
 * keeping case. canonicalForHash does the same and also applies simple lower-casing. Each case
 * states both expected forms, and the loop also walks the hash form to show it decodes as UTF-8
 * all the way through.
 */
#include "config/canonical.h"

#include <gtest/gtest.h>

#include <utf8proc.h>

namespace murkle::config {
namespace {

struct FormCase {
  const char* name;
  std::string input;
  std::string display;
  std::string hash;
};

TEST(CanonicalTest, DisplayAndHashForms) {
  const std::string fffd = "\xEF\xBF\xBD";
  const FormCase cases[] = {
      {"ascii backslashes", "Docs\\Sub\\Report.TXT", "Docs/Sub/Report.TXT", "docs/sub/report.txt"},
      {"decomposed accent", "Cafe\xCC\x81/Notes.txt", "Caf\xC3\xA9/Notes.txt", "caf\xC3\xA9/notes.txt"},
      {"composed accent", "CAF\xC3\x89\\x", "CAF\xC3\x89/x", "caf\xC3\xA9/x"},
      {"decomposed upper case", "E\xCC\x81t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      // Simple mappings only: dotted capital I lowers to a plain i, sigma never
      // takes its final form, and the capital sharp s lowers to one character.
      {"simple lower case", "\xC4\xB0\xCE\xA3\xCE\xA3 \xE1\xBA\x9E", "\xC4\xB0\xCE\xA3\xCE\xA3 \xE1\xBA\x9E",
       "i\xCF\x83\xCF\x83 \xC3\x9F"},
      {"nul byte kept", std::string("a\0B", 3), std::string("a\0B", 3), std::string("a\0b", 3)},
      {"stray byte", "A\xFF\\b", "A" + fffd + "/b", "a" + fffd + "/b"},
      {"truncated sequence", "x\xE2\x82", "x" + fffd + fffd, "x" + fffd + fffd},
      {"overlong slash", "a\xC0\xAF" "b", "a" + fffd + fffd + "b", "a" + fffd + fffd + "b"},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd, fffd + fffd + fffd},
      {"invalid byte before combining mark", "e\xFF\xCC\x81", "e" + fffd + "\xCC\x81", "e" + fffd + "\xCC\x81"},
      {"empty", "", "", ""},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalPath(c.input), c.display);
    EXPECT_EQ(canonicalForHash(c.input), c.hash);
    // Every result is valid UTF-8, whatever came in.
    std::string h = canonicalForHash(c.input);
    utf8proc_int32_t cp;
    // utf8proc_iterate returns the byte length of the next code point, or a negative value on an
    // invalid sequence, so the assertion stops at the first bad spot and i advances by one whole
    // character.
    for (size_t i = 0; i < h.size();) {
      auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(h.data() + i),
                                static_cast<utf8proc_ssize_t>(h.size() - i), &cp);
      ASSERT_GT(n, 0);
      i += static_cast<size_t>(n);
    }
  }
}

TEST(CanonicalTest, SpellingsOfOnePathShareForms) {
  // Backslash and slash spellings, and decomposed and composed spellings, meet in one display
  // form; for the hash form, different case also meets.
  EXPECT_EQ(canonicalPath("dir\\cafe\xCC\x81.txt"), canonicalPath("dir/caf\xC3\xA9.txt"));
  EXPECT_EQ(canonicalForHash("Dir\\CAFE\xCC\x81.txt"), canonicalForHash("dir/caf\xC3\xA9.TXT"));
  // The display form keeps case, so names that differ only in case stay distinct.
  EXPECT_NE(canonicalPath("Dir/a"), canonicalPath("dir/a"));
}

}  // namespace
}  // namespace murkle::config
