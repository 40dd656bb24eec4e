#include "zav-release/quoted_form.h"

#include <gtest/gtest.h>

#include <string>

namespace zav_release {
namespace {

// The canonical JSON string, a launch verdict's client name and a signer's
// name in a refusal escape the same bytes differently; each keeps its form.
TEST(EscapedText, EachStyleKeepsItsOwnForms) {
  const std::string text = std::string("a\"\\\b\t\n\f\r") + '\0' + "\x01\x1f\x7f\xc3\xa4\xff";
  struct Case {
    const char* name;
    EscapeStyle style;
    std::string written;
  };
  const Case cases[] = {
      {"canonical JSON",
       {"\b\t\n\f\r", false, false},
       R"("a\"\\\b\t\n\f\r\u0000\u0001\u001f)"
       "\x7f\xc3\xa4\xff\""},
      {"launch verdict",
       {"\t\n\r", false, true},
       R"("a\"\\\u0008\t\n\u000c\r\u0000\u0001\u001f\u007f)"
       "\xc3\xa4\xff\""},
      {"signer name",
       {std::string_view("\n\r\t\0", 4), true, true},
       R"("a\"\\\u{8}\t\n\u{c}\r\0\u{1}\u{1f}\u{7f})"
       "\xc3\xa4\xff\""},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    append_escaped(out, text, c.style);
    EXPECT_EQ(out, "x" + c.written) << c.name;
    out.clear();
    append_escaped(out, "plain", c.style);
    EXPECT_EQ(out, "\"plain\"") << c.name;
  }
}

}  // namespace
}  // namespace zav_release
