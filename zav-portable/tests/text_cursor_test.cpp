/*
 * Exercises TextCursor by checking both the value each call returns and the text left over. The
 * leftover matters as much as the value: a refused piece must leave the cursor where it was, so
 * that a caller can try another reading.
 */
#include "zav-portable/text_cursor.h"

#include <gtest/gtest.h>

namespace zav_portable {
namespace {

TEST(TextCursorTest, TakesPiecesFromTheFront) {
  TextCursor cursor("12/+34 rest");
  EXPECT_EQ(cursor.number(), 12u);
  EXPECT_FALSE(cursor.skip('+'));
  EXPECT_TRUE(cursor.skip('/'));
  EXPECT_EQ(cursor.decimal(), 34u);
  // The cursor already stands on the space, so the piece is empty and the space still has to be
  // skipped.
  EXPECT_EQ(cursor.until(' '), "");
  EXPECT_TRUE(cursor.skip(' '));
  EXPECT_EQ(cursor.until(' '), "rest");
  EXPECT_TRUE(cursor.at_end());
}

// A piece that is not there, or a number above the maximum, takes nothing.
TEST(TextCursorTest, AFailedPieceTakesNothing) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
  };
  // In "0011" the zeros cost nothing, but after the first 1 the bound is (10 - 1) / 10 = 0, so the
  // second 1 is refused.
  const Case cases[] = {
      {"", 10},
      {"x1", 10},
      {"+1", 10},
      {"-1", 10},
      {"11", 10},
      {"0011", 10},
      {"18446744073709551616", UINT64_MAX},
  };
  for (const Case& c : cases) {
    TextCursor cursor(c.text);
    EXPECT_FALSE(cursor.number(c.max)) << c.text;
    EXPECT_EQ(cursor.rest(), c.text);
  }
  // decimal() skips the plus on a copy, so the failure at the minus gives the plus back too.
  TextCursor signs("+-1");
  EXPECT_FALSE(signs.decimal());
  EXPECT_EQ(signs.rest(), "+-1");
  TextCursor plus("+");
  EXPECT_FALSE(plus.decimal());
  EXPECT_EQ(plus.rest(), "+");
}

TEST(TextCursorTest, TheMaximumIsTheLastValueTaken) {
  TextCursor at_max("255.256");
  EXPECT_EQ(at_max.number(255), 255u);
  EXPECT_TRUE(at_max.skip('.'));
  // At 25 the next digit 6 allows at most (255 - 6) / 10 = 24, so the whole run is refused, not
  // cut to 25.
  EXPECT_FALSE(at_max.number(255));
  EXPECT_EQ(at_max.rest(), "256");
  TextCursor largest("18446744073709551615x");
  EXPECT_EQ(largest.number(), UINT64_MAX);
  EXPECT_EQ(largest.rest(), "x");
}

// The sign is taken with the number; each end of the range is the last value
// taken, the most negative one included.
TEST(TextCursorTest, ASignedDecimalKeepsToItsRange) {
  struct Case {
    std::string_view text;
    std::int64_t min;
    std::int64_t max;
    // Empty when the text must be refused; rest is then the whole text, sign included.
    std::optional<std::int64_t> value;
    std::string_view rest;
  };
  constexpr std::int64_t kMin = INT64_MIN;
  constexpr std::int64_t kMax = INT64_MAX;
  // With the range 1 to 5 a minus sign makes the magnitude's limit 0. That stops "-1" while
  // reading digits, but "-0" gets through and is refused only by the final range check.
  const Case cases[] = {
      {"42 x", kMin, kMax, 42, " x"},
      {"+42", kMin, kMax, 42, ""},
      {"-42", kMin, kMax, -42, ""},
      {"-0", kMin, kMax, 0, ""},
      {"-9223372036854775808", kMin, kMax, kMin, ""},
      {"9223372036854775807", kMin, kMax, kMax, ""},
      {"-9223372036854775809", kMin, kMax, std::nullopt, "-9223372036854775809"},
      {"9223372036854775808", kMin, kMax, std::nullopt, "9223372036854775808"},
      {"-5", -5, 5, -5, ""},
      {"-6", -5, 5, std::nullopt, "-6"},
      {"6", -5, 5, std::nullopt, "6"},
      {"-1", 1, 5, std::nullopt, "-1"},
      {"-0", 1, 5, std::nullopt, "-0"},
      {"", kMin, kMax, std::nullopt, ""},
      {"-", kMin, kMax, std::nullopt, "-"},
      {"+-1", kMin, kMax, std::nullopt, "+-1"},
      {"--1", kMin, kMax, std::nullopt, "--1"},
      {" 1", kMin, kMax, std::nullopt, " 1"},
  };
  for (const Case& c : cases) {
    TextCursor cursor(c.text);
    EXPECT_EQ(cursor.signed_decimal(c.min, c.max), c.value) << c.text;
    EXPECT_EQ(cursor.rest(), c.rest) << c.text;
  }
}

}  // namespace
}  // namespace zav_portable
