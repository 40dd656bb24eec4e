/*
 * Tests the UTF-8 layer from a single character up to whole text: strict decoding, validation,
 * lossy decoding and encoding. The first table fixes how many bytes a broken piece takes, and the
 * lossy test relies on the same lengths, with one replacement character for each piece. The last
 * test sends code points through append_utf8 and back through decode_utf8.
 */
#include "zav-release/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zav_release {
namespace {

struct Utf8Case {
  std::string what;
  std::string bytes;
  bool valid;
  // A broken piece is the longest start that could still have become a character. E2 82 followed
  // by "A" takes 2 bytes and leaves the "A" alone; E0 80 AF takes 1, because 80 cannot follow E0.
  std::size_t length;   // of the first character or broken piece
  char32_t code_point;  // when valid
};

TEST(Utf8, DecodesStrictly) {
  const std::vector<Utf8Case> cases = {
      {"one byte", "A", true, 1, U'A'},
      {"NUL", std::string(1, '\0'), true, 1, 0},
      {"last one-byte", "\x7F", true, 1, 0x7F},
      {"first two-byte", "\xC2\x80", true, 2, 0x80},
      {"two bytes", "\xC3\xA9", true, 2, 0xE9},
      {"last two-byte", "\xDF\xBF", true, 2, 0x7FF},
      {"first three-byte", "\xE0\xA0\x80", true, 3, 0x800},
      {"three bytes", "\xE2\x82\xAC", true, 3, 0x20AC},
      {"before the surrogates", "\xED\x9F\xBF", true, 3, 0xD7FF},
      {"after the surrogates", "\xEE\x80\x80", true, 3, 0xE000},
      {"last three-byte", "\xEF\xBF\xBF", true, 3, 0xFFFF},
      {"first four-byte", "\xF0\x90\x80\x80", true, 4, 0x10000},
      {"four bytes", "\xF0\x9F\x98\x80", true, 4, 0x1F600},
      {"last code point", "\xF4\x8F\xBF\xBF", true, 4, 0x10FFFF},
      {"overlong two-byte C0", "\xC0\xAF", false, 1, 0},
      {"overlong two-byte C1", "\xC1\xBF", false, 1, 0},
      {"overlong three-byte", "\xE0\x80\xAF", false, 1, 0},
      {"overlong three-byte top", "\xE0\x9F\xBF", false, 1, 0},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false, 1, 0},
      {"overlong four-byte top", "\xF0\x8F\xBF\xBF", false, 1, 0},
      {"first surrogate", "\xED\xA0\x80", false, 1, 0},
      {"last surrogate", "\xED\xBF\xBF", false, 1, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, 1, 0},
      {"lead F5", "\xF5\x80\x80\x80", false, 1, 0},
      {"lead FF", "\xFF", false, 1, 0},
      {"lone continuation", "\x80", false, 1, 0},
      {"truncated two-byte", "\xC3", false, 1, 0},
      {"truncated three-byte", "\xE2\x82", false, 2, 0},
      {"truncated four-byte", "\xF0\x9F\x98", false, 3, 0},
      {"broken three-byte",
       "\xE2\x82"
       "A",
       false, 2, 0},
      {"broken four-byte",
       "\xF0\x9F"
       "A",
       false, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Utf8Char got = decode_utf8(c.bytes);
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.length, c.length);
    // A broken piece has no code point to compare; the 0 in those rows is a filler.
    if (c.valid) {
      EXPECT_EQ(got.code_point, c.code_point);
    }
    // The text is valid as a whole just when its first character is valid and fills all of it.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid && c.length == c.bytes.size());
  }
}

TEST(Utf8, ValidatesWholeText) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("caf\xC3\xA9 \xE2\x82"));         // cut at the end
  // These are D800 and DC00, which stand for U+10000 in UTF-16. UTF-8 must write that as F0 90 80
  // 80, so the pair is refused.
  EXPECT_FALSE(is_valid_utf8("ok \xED\xA0\x80\xED\xB0\x80"));  // a surrogate pair spelt out
  EXPECT_FALSE(is_valid_utf8("ok \xC0\xA0 ok"));               // overlong space inside
}

TEST(Utf8, LossyReplacesEachBrokenPieceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(decode_utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split because "b" is a hex digit and would otherwise join the \x82 escape.
  EXPECT_EQ(decode_utf8_lossy("a\xE2\x82"
                              "b"),
            "a" + r + "b");                                         // one piece
  EXPECT_EQ(decode_utf8_lossy("\xC0\xAF"), r + r);                  // overlong: byte by byte
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), r + r + r);          // surrogate
  // F4 cannot be followed by 90, so it is a piece of its own, and the three continuation bytes
  // left over count one each.
  EXPECT_EQ(decode_utf8_lossy("\xF4\x90\x80\x80"), r + r + r + r);  // above U+10FFFF
  EXPECT_EQ(decode_utf8_lossy("x\xF0\x9F\x98"), "x" + r);           // cut at the end
}

TEST(Utf8, AppendsEveryLength) {
  std::string out;
  // One code point for each encoded length, from one byte to four.
  for (char32_t cp : {U'A', char32_t{0x7FF}, char32_t{0x20AC}, char32_t{0x10FFFF}}) {
    // Without the clear, decode_utf8 would read the first character again and out.size() would
    // count them all.
    out.clear();
    append_utf8(out, cp);
    const Utf8Char back = decode_utf8(out);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.code_point, cp);
    EXPECT_EQ(back.length, out.size());
  }
}

}  // namespace
}  // namespace zav_release
