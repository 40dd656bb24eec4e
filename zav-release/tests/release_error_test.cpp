/*
 * Pins the number and the display text of each ReleaseError built here, then the quoted form that
 * some of those texts use for names and comments. Errors are made through the static makers, and
 * number() and display() are read back and compared exactly. A change of wording, numbering or
 * argument order therefore shows up as a failed row. The escaping rules have their own table,
 * which calls quoted_form directly.
 */
#include "zav-release/release_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "zav-release/quoted_form.h"

namespace zav_release {
namespace {

using E = ReleaseError;

// One error with its expected number and full text. The text also labels a failed number check, so
// the row can be found.
struct DisplayCase {
  ReleaseError error;
  std::size_t number;
  std::string text;
};

TEST(ReleaseError, NumbersAndDisplayTexts) {
  // Holds a real tab. The path row expects it back as a backslash and a "t", which shows that
  // paths are quoted for display.
  const std::string tab_path = "a\tb";
  // Numbers run from 0 to 27 in row order without a gap. Which argument is quoted depends on the
  // kind: an inventory name has its quote escaped, while the reason after it is written as it
  // stands. The format and launcher rows use the largest 64-bit and 32-bit values, so a narrower
  // or signed field would print something else. The Io row builds its text from strerror and
  // ENOENT, because both belong to the platform.
  const DisplayCase cases[] = {
      {E::PublicKeyText{"key line must be 56 base64 characters"}, 0,
       "public key text: key line must be 56 base64 characters"},
      {E::SignatureTooLarge{3000, 2048}, 1, "signature is 3000 bytes; the limit is 2048"},
      {E::SignatureText{"not UTF-8"}, 2, "signature text: not UTF-8"},
      {E::SignatureRejected{"invalid signature"}, 3, "signature rejected: invalid signature"},
      {E::TrustedCommentMismatch{"say \"hi\"", "x"}, 4,
       R"(trusted comment mismatch: signed "say \"hi\"", expected "x")"},
      {E::DocumentTooLarge{4097, 4096}, 5, "document is 4097 bytes; the limit is 4096"},
      {E::StrictParse{"missing key \"kind\" at line 1 column 9"}, 6,
       "strict parse failed: missing key \"kind\" at line 1 column 9"},
      {E::KindMismatch{"zav-manifest", "zav-channel"}, 7,
       R"(kind is "zav-manifest"; expected "zav-channel")"},
      {E::NotCanonical{}, 8, "document bytes are not in canonical form"},
      {E::Field{"seq", "must be \"x\""}, 9, "field seq: must be \"x\""},
      {E::Path{tab_path, "contains a control character"}, 10,
       R"(path "a\tb": contains a control character)"},
      {E::CaseCollision{"A.txt", "a.txt"}, 11,
       R"(paths collide under case folding: "A.txt" and "a.txt")"},
      {E::TotalsRule{"files is 3, the list holds 2"}, 12, "totals: files is 3, the list holds 2"},
      {E::ChannelMismatch{"beta", "live"}, 13,
       R"(pointer names channel "beta"; this install follows "live")"},
      {E::PointerLifetime{10, 5, "issued must be before expires"}, 14,
       "pointer lifetime: issued 10, expires 5: issued must be before expires"},
      {E::ManifestMismatch{"manifest SHA-256 differs"}, 15,
       "manifest does not match its pointer: manifest SHA-256 differs"},
      {E::UnsupportedFormat{18446744073709551615u, 2}, 16,
       "unsupported format 18446744073709551615; this build reads format 2"},
      {E::PointerExpired{100, 500, 300}, 17, "pointer expired at 100 (now 500, skew 300 s)"},
      // Stored as expires, now, limit; shown as expires, limit, now.
      {E::PointerTooFarAhead{40000000, 1000, 34214400}, 18,
       "pointer expires at 40000000, more than 34214400 s after now (1000)"},
      {E::SeqBelow{4, 7}, 19, "pointer seq 4 is below the accepted seq 7"},
      {E::Equivocation{7}, 20,
       "pointer seq 7 equals the accepted seq with different bytes (equivocation)"},
      {E::PlatformMismatch{"linux", "windows-x86_64"}, 21,
       R"(platform "linux"; this launcher is "windows-x86_64")"},
      {E::LauncherTooOld{4294967295u, 3}, 22,
       "release needs launcher revision 4294967295; this is revision 3"},
      {E::Rules{"r"}, 23, "rules: r"},
      {E::Inventory{"n\"", "t"}, 24, R"(inventory "n\"": t)"},
      {E::Refused{"no"}, 25, "refused: no"},
      {E::Key{"k"}, 26, "key: k"},
      {E::Io{"meta/x", std::error_code(ENOENT, std::system_category())}, 27,
       std::string("meta/x: ") + std::strerror(ENOENT) + " (os error " + std::to_string(ENOENT) +
           ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.number(), c.number) << c.text;
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(ReleaseError, PlainTextsAreNotQuoted) {
  // Braces and quotes in plain fields are written as they are.
  EXPECT_EQ(E(E::StrictParse{"{} \"x\"\t"}).display(), "strict parse failed: {} \"x\"\t");
}

TEST(QuotedForm, EscapesWhatDoesNotPrint) {
  const struct {
    std::string in;
    // The expected text includes the surrounding quotes. In the raw strings the outer parentheses
    // are delimiters, so the empty input yields two quote characters.
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text/ok", R"("plain text/ok")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                   // C1 control NEL
      {"e\xCC\x81", R"("e\u{301}")"},                // combining acute accent
      {"\xE2\x83\x9D", R"("\u{20dd}")"},             // enclosing circle
      {"\xE2\x80\x8B", R"("\u{200b}")"},             // zero width space (format)
      {"\xEF\xBB\xBF", R"("\u{feff}")"},             // byte-order mark (format)
      {"\xC2\xA0", R"("\u{a0}")"},                   // no-break space
      {"\xE2\x80\xA8", R"("\u{2028}")"},             // line separator
      {"\xEE\x80\x80", R"("\u{e000}")"},             // private use
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji prints as itself
      {"\xF0\x90\x8D\x88", "\"\xF0\x90\x8D\x88\""},  // Gothic letter hwair (astral)
      {"\xF3\xA0\x80\x81", R"("\u{e0001}")"},        // language tag (astral format)
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},                                  // not UTF-8
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
  };
  // The expected form is the label, since it stays readable where the input holds control bytes.
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace zav_release
