#include "zav-launcher/core/unicode_text.h"

#include <gtest/gtest.h>

#include "zav-launcher/cli/flags.h"

namespace zav_launcher {
namespace {

TEST(UnicodeTextTest, SplitsAtUnicodeWhiteSpace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_unicode_whitespace("127.0.0.1 1"), (V{"127.0.0.1", "1"}));
  EXPECT_EQ(split_unicode_whitespace("  a\t\nb  "), (V{"a", "b"}));
  EXPECT_EQ(split_unicode_whitespace("a\xC2\xA0"
                                     "b\xE3\x80\x80"
                                     "c\xE2\x80\xA8"
                                     "d"),  // NBSP, ideographic, line sep
            (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split_unicode_whitespace("-name=\xC3\xA9t\xC3\xA9"), (V{"-name=\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(split_unicode_whitespace(" \t "), V{});
  EXPECT_EQ(split_unicode_whitespace(""), V{});
}

TEST(UnicodeTextTest, Utf16Length) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("C:/Games"), 8u);
  EXPECT_EQ(utf16_length("\xC3\xA9\xE2\x82\xAC"), 2u);  // two BMP characters
  EXPECT_EQ(utf16_length("\xF0\x9F\x8E\xAE"), 2u);      // a surrogate pair
  EXPECT_EQ(utf16_length("a\xFF"
                         "b"),
            3u);  // a stray byte counts as one
}

// Crash texts and the identity answer are trimmed alike: White_Space only
// (NEL, no-break and ideographic spaces, not a zero-width space), an invalid
// byte counts as text.
TEST(UnicodeTextTest, TrimsUnicodeWhiteSpaceAtTheEnds) {
  struct Case {
    std::string_view text, both, start, end;
  };
  const Case cases[] = {
      {" \t a b \n", "a b", "a b \n", " \t a b"},
      {"\xc2\x85\xc2\xa0x\xe3\x80\x80", "x", "x\xe3\x80\x80", "\xc2\x85\xc2\xa0x"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b",
       "\xe2\x80\x8bx\xe2\x80\x8b"},
      {" \xff \xe2\x80 ", "\xff \xe2\x80", "\xff \xe2\x80 ", " \xff \xe2\x80"},
      {" \xe2\x80\x80 ", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode(c.text), c.both) << c.text;
    EXPECT_EQ(trim_unicode_start(c.text), c.start) << c.text;
    EXPECT_EQ(trim_unicode_end(c.text), c.end) << c.text;
  }
  EXPECT_TRUE(is_unicode_space(U'\u2028'));
  EXPECT_FALSE(is_unicode_space(U'\u200b'));
}

}  // namespace
}  // namespace zav_launcher
