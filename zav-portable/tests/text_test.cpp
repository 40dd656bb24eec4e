/*
 * Pins the edges of the shared text helpers: whole-text decimals, ASCII case folding, UTF-8
 * counting and cutting, control characters and trimming. Most cases sit on either side of a limit,
 * or use bytes that a looser rule would take by mistake.
 */
#include "zav-portable/text.h"

#include <gtest/gtest.h>

namespace zav_portable {
namespace {

TEST(DecimalTest, UnsignedDecimalsWithOptionalPlus) {
  EXPECT_EQ(parse_decimal("0"), 0u);
  EXPECT_EQ(parse_decimal("+30"), 30u);
  EXPECT_EQ(parse_decimal("007"), 7u);
  EXPECT_EQ(parse_decimal("18446744073709551615"), UINT64_MAX);
  // The whole text must be the number, so "1 ", "0x10" and "1e3" fail on what follows their first
  // digit. The last entry is a full-width digit one, which is not ASCII.
  for (const char* bad : {"", "+", "-", "-5", "++1", " 1", "1 ", "18446744073709551616",
                          "99999999999999999999", "0x10", "1e3", "\xEF\xBC\x91"}) {
    EXPECT_FALSE(parse_decimal(bad)) << bad;
  }
}

TEST(DecimalTest, TheMaximumIsTheLastValueAccepted) {
  struct Case {
    const char* text;
    std::uint64_t max;
    // In "655350" the value is already 65535 when the last 0 arrives, above (65535 - 0) / 10 =
    // 6553, so it is refused before the multiplication.
    std::optional<std::uint64_t> value;
  } cases[] = {{"65535", 65535, 65535},
               {"65536", 65535, std::nullopt},
               {"+065535", 65535, 65535},
               {"655350", 65535, std::nullopt},
               {"9", 8, std::nullopt},
               {"0", 0, 0},
               {"1", 0, std::nullopt},
               {"4294967295", UINT32_MAX, UINT32_MAX},
               {"4294967296", UINT32_MAX, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text, c.max), c.value) << c.text;
  // Digits alone: no sign at all.
  EXPECT_EQ(parse_digits("0042"), 42u);
  EXPECT_FALSE(parse_digits("+42"));
  EXPECT_FALSE(parse_digits(""));
}

TEST(AsciiCaseTest, FoldsOnlyAsciiCapitals) {
  // The literal is split because a hex escape takes every hex digit after it, and B and C are hex
  // digits.
  EXPECT_EQ(ascii_lowercase("\xc3\x84"
                            "BC-Z"),
            "\xc3\x84"
            "bc-z");
  // These four signs are the direct neighbours of A, Z, a and z, where a range off by one would
  // show.
  EXPECT_EQ(ascii_lowercase("@[`{Az"), "@[`{az");
  EXPECT_EQ(ascii_lowercase(""), "");
}

TEST(AsciiCaseTest, EqualIgnoringCaseFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_equal_ignoring_case("5F3A1B2C1000", "5f3a1b2c1000"));
  EXPECT_TRUE(ascii_equal_ignoring_case("", ""));
  EXPECT_FALSE(ascii_equal_ignoring_case("abc", "abcd"));
  // '@' and '`' sit next to 'A' and 'a' but are not letters.
  EXPECT_FALSE(ascii_equal_ignoring_case("@", "`"));
  // The second bytes differ by 0x20, just as ASCII capitals and small letters do, yet they must
  // not be folded.
  EXPECT_FALSE(ascii_equal_ignoring_case("\xc3\x84", "\xc3\xa4"));
}

TEST(Utf8WalkTest, CountsAndCutsWholeCharacters) {
  // "aé€😀": one, two, three and four bytes.
  const std::string_view text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_EQ(utf8_characters(text), 4u);
  EXPECT_EQ(first_utf8_characters(text, 0), "");
  EXPECT_EQ(first_utf8_characters(text, 2), "a\xc3\xa9");
  EXPECT_EQ(first_utf8_characters(text, 3), "a\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(first_utf8_characters(text, 9), text);
  // A byte cut steps back to the start of the character it falls in.
  EXPECT_EQ(utf8_prefix_within(text, 10), text);
  // Bytes 6 to 9 are the four-byte character, so a limit of 9 steps back three times to 6, the
  // most the function allows.
  EXPECT_EQ(utf8_prefix_within(text, 9), "a\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(utf8_prefix_within(text, 7), "a\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(utf8_prefix_within(text, 5), "a\xc3\xa9");
  // Not text: a run of continuation bytes is cut where the limit says.
  EXPECT_EQ(utf8_prefix_within("\x80\x80\x80\x80\x80", 4), "\x80\x80\x80\x80");
}

TEST(Utf8WalkTest, ControlCharactersOfC0DelAndC1) {
  for (const char* control : {"\x01", "a\x1f", "\x7f", "\xc2\x80", "x\xc2\x9f"}) {
    EXPECT_TRUE(has_control_character(control)) << control;
  }
  // U+00A0 is the first character after C1. In the last two texts a byte of 0x80 follows a lead
  // byte other than 0xC2, so it is no control character.
  for (const char* plain : {"", "a b", "\xc2\xa0", "\xc3\x80", "\xe2\x80\x8b"}) {
    EXPECT_FALSE(has_control_character(plain)) << plain;
  }
}

TEST(TextTest, TrimTakesTheSetFromBothEndsOnly) {
  struct Case {
    std::string_view text, set, trimmed;
  };
  // The inner space of "a b" stays, and "x\r" keeps its carriage return because the set lacks it.
  const Case cases[] = {
      {"  a b \t", " \t", "a b"},    {"\t\t", " \t", ""},    {"", " ", ""}, {"a", " ", "a"},
      {"\r\nv\r\n", " \t\r\n", "v"}, {" x\r", " \t", "x\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trim(c.text, c.set), c.trimmed);
  }
}

}  // namespace
}  // namespace zav_portable
