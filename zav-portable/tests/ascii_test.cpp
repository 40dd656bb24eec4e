#include "zav-portable/ascii.h"

#include <gtest/gtest.h>

#include <cctype>

namespace zav_portable {
namespace {

// Every byte against the C library's classes in the "C" locale, which are the
// ASCII ones; a byte above 0x7F is in none of them.
TEST(AsciiTest, ClassesAreTheCLocaleOnesForEveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const char c = static_cast<char>(byte);
    const bool ascii = byte < 0x80;
    EXPECT_EQ(is_ascii_digit(c), ascii && std::isdigit(byte) != 0);
    EXPECT_EQ(is_ascii_lower(c), ascii && std::islower(byte) != 0);
    EXPECT_EQ(is_ascii_alpha(c), ascii && std::isalpha(byte) != 0);
    EXPECT_EQ(is_ascii_alnum(c), ascii && std::isalnum(byte) != 0);
    EXPECT_EQ(is_ascii_hex_digit(c), ascii && std::isxdigit(byte) != 0);
    EXPECT_EQ(ascii_lower(c), ascii ? static_cast<char>(std::tolower(byte)) : c);
    const int value = hex_digit_value(c);
    if (is_ascii_hex_digit(c)) {
      EXPECT_EQ(value, std::stoi(std::string(1, c), nullptr, 16));
    } else {
      EXPECT_EQ(value, -1);
    }
  }
}

TEST(AsciiTest, AllDigitsNeedsOneDigitAndNothingElse) {
  EXPECT_TRUE(all_ascii_digits("0"));
  EXPECT_TRUE(all_ascii_digits("0123456789"));
  for (const char* text : {"", "+1", "-1", " 1", "1 ", "1a", "\xEF\xBC\x91"}) {
    EXPECT_FALSE(all_ascii_digits(text)) << text;
  }
}

}  // namespace
}  // namespace zav_portable
