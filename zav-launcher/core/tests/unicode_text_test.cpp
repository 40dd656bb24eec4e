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

TEST(FlagNumberTest, UnsignedDecimalsWithOptionalPlus) {
  EXPECT_EQ(parse_u64_decimal("0"), 0u);
  EXPECT_EQ(parse_u64_decimal("+30"), 30u);
  EXPECT_EQ(parse_u64_decimal("007"), 7u);
  EXPECT_EQ(parse_u64_decimal("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-", "-5", "++1", " 1", "1 ", "18446744073709551616",
                          "99999999999999999999", "0x10", "1e3", "\xEF\xBC\x91"}) {
    EXPECT_FALSE(parse_u64_decimal(bad)) << bad;
  }
}

}  // namespace
}  // namespace zav_launcher
