/*
 * Tests public key parsing and the verification of signed documents, comparing whole error texts
 * so that a change in wording or in the order of checks is noticed. The parsing tests work on one
 * fixed key line. The MinisignInterop tests share a signer and the key parsed from its public key
 * text, both made once for the suite. They sign a small document, often alter the document,
 * signature or comment afterwards, and pass the result to verify_signed_document with a size limit
 * and the kind word "channel".
 */
#include "zav-release/minisign.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "zav-release/object_store.h"
#include "zav-release/tests/test_support.h"

namespace zav_release {
namespace {

// The 56 characters stand for 42 bytes (56 / 4 * 3), so the line carries no padding. The refusal
// cases cut it at fixed offsets and rely on this length.
constexpr std::string_view kKeyLine = "RWSAIFtuIcqhvGtjiCmWtYwgDB/zS5pEtGlZVzhzsJxqp170CAavZBJ5";

// The line end goes after both lines, so a text without a final line end has to be put together by
// hand.
std::string key_text(std::string_view comment, std::string_view line, std::string_view end) {
  return std::string(comment) + std::string(end) + std::string(line) + std::string(end);
}

// error() may only be read when there is no value, so a success gets a fixed text. An unexpected
// success then shows up as a plain mismatch in the comparisons below.
std::string minisign_error_text(const auto& result) {
  return result.has_value() ? std::string("(no error)") : result.error().display();
}

TEST(ParsePublicKeyText, AcceptsLineEndsAsWritten) {
  const std::string comment = "untrusted comment: minisign public key BCA1CA216E5B2080";
  // The third text has nothing after the key line: the last line end is optional.
  for (const std::string& text :
       {key_text(comment, kKeyLine, "\n"), key_text(comment, kKeyLine, "\r\n"),
        comment + "\n" + std::string(kKeyLine)}) {
    const auto key = parse_public_key_text(text);
    ASSERT_TRUE(key.has_value()) << minisign_error_text(key);
    EXPECT_EQ(key->line, kKeyLine);
    EXPECT_EQ(key->key.algorithm[0], 'E');
    EXPECT_EQ(key->key.algorithm[1], 'd');
  }
  // Both the comment and the line ends differ here, yet the whole results must compare equal, so
  // neither may leave a trace in the parsed key.
  const auto a = parse_public_key_text(key_text("untrusted comment: one", kKeyLine, "\n"));
  const auto b = parse_public_key_text(key_text("untrusted comment: two", kKeyLine, "\r\n"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->line, b->line);
  EXPECT_EQ(*a, *b);
}

TEST(ParsePublicKeyText, RefusesWithTheRuleBroken) {
  const std::string c = "untrusted comment: k";
  const std::string k(kKeyLine);
  struct Case {
    std::string text;
    std::string shown;
  };
  // The count covers blank lines too, despite the words "non-empty": a comment followed by two
  // line ends is 2 lines, the second blank. Only the line end that closes the last line adds
  // nothing. A carriage return without a line feed is no line end, so it stays on the key line and
  // makes it 57 characters long. Padding and the URL-safe characters "-" and "_" are refused even
  // when the length is still 56.
  const std::vector<Case> cases = {
      {"", "public key text: expected exactly 2 non-empty lines, found 0"},
      {c + "\n", "public key text: expected exactly 2 non-empty lines, found 1"},
      {c + "\n\n", "public key text: expected exactly 2 non-empty lines, found 2"},
      {c + "\n\n" + k + "\n", "public key text: expected exactly 2 non-empty lines, found 3"},
      {c + "\n" + k + "\n\n", "public key text: expected exactly 2 non-empty lines, found 3"},
      {"Untrusted comment: k\n" + k + "\n",
       "public key text: first line must start with \"untrusted comment: \""},
      {"untrusted comment:k\n" + k + "\n",
       "public key text: first line must start with \"untrusted comment: \""},
      {c + "\n" + k + " \n", "public key text: key line must be 56 base64 characters"},
      {c + "\n" + k + "\r", "public key text: key line must be 56 base64 characters"},
      {c + "\n" + k.substr(0, 55) + "=\n",
       "public key text: key line must be 56 base64 characters"},
      {c + "\n" + k.substr(0, 52) + "====\n",
       "public key text: key line must be 56 base64 characters"},
      {c + "\n" + k.substr(1) + "\n", "public key text: key line must be 56 base64 characters"},
      {c + "\n" + k.substr(0, 54) + "-_\n",
       "public key text: key line must be 56 base64 characters"},
      // Well-formed base64, but not an Ed25519 key record ("XX..." instead of "Ed...").
      {c + "\nWFg" + k.substr(3) + "\n",
       "public key text: unsupported key algorithm (expected Ed25519)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    const auto key = parse_public_key_text(tc.text);
    ASSERT_FALSE(key.has_value());
    // Faults in the key text carry number 0, unlike the refusals of signatures (3) and of trusted
    // comments (4) further down.
    EXPECT_EQ(key.error().number(), 0u);
    EXPECT_EQ(key.error().display(), tc.shown);
  }
}

// Signatures made by the real minisign CLI.
class MinisignInterop : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The key is read from the signer's own public key
  // text, so signatures made with the default key name "main" are the ones key_ accepts.
  static void SetUpTestSuite() {
    signer_ = std::make_unique<test_support::MinisignSigner>();
    auto key = parse_public_key_text(signer_->public_key_text());
    ASSERT_TRUE(key.has_value()) << minisign_error_text(key);
    key_ = std::make_unique<TrustedKey>(*key);
  }
  // The pointers are static and would otherwise hold their objects until the program ends.
  static void TearDownTestSuite() {
    key_.reset();
    signer_.reset();
  }

  // The extra arguments let a case ask for a legacy signature with "-l". The key name "other"
  // gives a signature that key_ must refuse by its key id.
  static std::string sign(std::string_view document, std::string_view trusted_comment,
                          std::vector<std::string> extra = {}, const char* key = "main",
                          std::string untrusted_comment = "signature from the test") {
    return signer_->sign(document, trusted_comment, extra, key, untrusted_comment);
  }

  // Builds the five words a good trusted comment has: format, kind, id, sequence number and the
  // lowercase SHA-256 of the document. The second word must equal the kind passed to
  // verify_signed_document.
  static std::string comment_for(std::string_view document) {
    return "zav/1 channel live 42 " + sha256_hex(document);
  }

  static inline std::unique_ptr<test_support::MinisignSigner> signer_;
  static inline std::unique_ptr<TrustedKey> key_;
  static constexpr std::string_view kDoc = R"({"format":2,"kind":"zav-channel"})";
};

TEST_F(MinisignInterop, ASignatureMadeByMinisignVerifies) {
  const std::string sig = sign(kDoc, comment_for(kDoc));
  const auto verified = verify_signed_document(*key_, kDoc, sig, 4096, "channel");
  ASSERT_TRUE(verified.has_value()) << minisign_error_text(verified);
  EXPECT_EQ(verified->sha256, sha256_hex(kDoc));
  EXPECT_EQ(verified->trusted_comment, comment_for(kDoc));

  // Carriage-return line-feed line ends are ordinary line ends.
  std::string crlf;
  for (char c : sig) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const auto again = verify_signed_document(*key_, kDoc, crlf, 4096, "channel");
  ASSERT_TRUE(again.has_value()) << minisign_error_text(again);
  // The carriage return must not end up in the trusted comment: the signature covers that text,
  // and callers compare its words.
  EXPECT_EQ(again->trusted_comment, comment_for(kDoc));
}

TEST_F(MinisignInterop, RefusesSignaturesThatDoNotHold) {
  const std::string comment = comment_for(kDoc);
  const std::string good = sign(kDoc, comment);
  std::string changed_doc(kDoc);
  // Byte 10 is the "2" of the format number, and flipping its lowest bit makes it "3". The
  // document stays the same length and still reads as JSON, so only the signature can tell.
  changed_doc[10] ^= 0x01;
  std::string edited_comment = good;
  // Verification leaves the id and sequence number to the caller, so it is the signature over the
  // trusted comment that must catch 42 turned into 43.
  edited_comment.replace(edited_comment.find("live 42"), 7, "live 43");

  struct Case {
    const char* name;
    std::string document;
    std::string signature;
    std::string reason;
  };
  // The row with both another key and a legacy signature fixes the order of checks: the key id is
  // compared before the signature kind.
  const std::vector<Case> cases = {
      {"legacy", std::string(kDoc), sign(kDoc, comment, {"-l"}), "legacy non-prehashed signature"},
      {"other key", std::string(kDoc), sign(kDoc, comment, {}, "other"), "unexpected key id"},
      {"other key, legacy", std::string(kDoc), sign(kDoc, comment, {"-l"}, "other"),
       "unexpected key id"},
      {"changed byte", changed_doc, good, "invalid signature"},
      {"edited trusted comment", std::string(kDoc), edited_comment, "invalid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify_signed_document(*key_, c.document, c.signature, 4096, "channel");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().number(), 3u);
    EXPECT_EQ(result.error().display(), "signature rejected: " + c.reason);
  }
}

TEST_F(MinisignInterop, SizeLimitsComeFirstAndAreInclusive) {
  // An untrusted comment long enough to make the signature exactly 2048 bytes.
  const std::string comment = comment_for(kDoc);
  // Measures the signature text with a one-character untrusted comment. Each further character
  // adds one byte, so 2048 - base + 1 characters give exactly 2048: with a base of 300 that would
  // be 1749.
  const std::size_t base = sign(kDoc, comment, {}, "main", "x").size();
  const std::string sig2048 = sign(kDoc, comment, {}, "main", std::string(2048 - base + 1, 'x'));
  ASSERT_EQ(sig2048.size(), 2048u);
  const auto ok = verify_signed_document(*key_, kDoc, sig2048, 4096, "channel");
  EXPECT_TRUE(ok.has_value()) << minisign_error_text(ok);

  // The signature limit is tested before the document limit.
  const std::string sig2049 = sig2048 + "\n";
  // This document is over its limit and is not the one that was signed. Getting the size errors
  // shows that the sizes are tested before any signature work.
  const std::string big_doc(5000, ' ');
  EXPECT_EQ(minisign_error_text(verify_signed_document(*key_, big_doc, sig2049, 4096, "channel")),
            "signature is 2049 bytes; the limit is 2048");
  EXPECT_EQ(minisign_error_text(verify_signed_document(*key_, big_doc, sig2048, 4096, "channel")),
            "document is 5000 bytes; the limit is 4096");

  // Padding with spaces brings the document to exactly the limit, and it is signed in that form.
  // One more space must then be refused for its size, not for its signature.
  const std::string doc4096 = std::string(kDoc) + std::string(4096 - kDoc.size(), ' ');
  const std::string sig = sign(doc4096, comment_for(doc4096));
  EXPECT_TRUE(verify_signed_document(*key_, doc4096, sig, 4096, "channel").has_value());
  EXPECT_EQ(minisign_error_text(verify_signed_document(*key_, doc4096 + " ", sig, 4096, "channel")),
            "document is 4097 bytes; the limit is 4096");
}

TEST_F(MinisignInterop, RefusesMalformedSignatureTexts) {
  const std::string good = sign(kDoc, comment_for(kDoc));
  // Offset of the first character of the base64 line, which the next edits count from.
  const std::size_t line2 = good.find('\n') + 1;
  std::string bad_base64 = good;
  // The length stays right, so the refusal comes from the character, which is not in the base64
  // alphabet.
  bad_base64[line2 + 5] = '*';
  std::string short_line = good;
  // Removes one whole group of four characters. What is left is still well-formed base64 but holds
  // 71 bytes instead of 74, so this case reaches the length check.
  short_line.erase(line2 + 4, 4);
  std::string no_trusted_prefix = good;
  // The search starts with the line end because "trusted comment: " also occurs inside "untrusted
  // comment: " on the first line. Adding 1 steps over that line end, and 17 is the length of the
  // prefix.
  no_trusted_prefix.replace(no_trusted_prefix.find("\ntrusted comment: ") + 1, 17,
                            "trusted-comment: ");

  struct Case {
    const char* name;
    std::string signature;
    std::string shown;
  };
  // The byte 0xff never occurs in UTF-8; it goes in at offset 20, past the 19-character prefix,
  // which stays whole. The bytes c0 af are a two-byte form of "/", which UTF-8 forbids because one
  // byte is enough.
  const std::vector<Case> cases = {
      {"blank line after", good + "\n",
       "signature text: expected exactly 4 non-empty lines, found 5"},
      {"empty", "", "signature text: expected exactly 4 non-empty lines, found 0"},
      {"not UTF-8", good.substr(0, 20) + "\xff" + good.substr(20), "signature text: not UTF-8"},
      {"overlong UTF-8", "untrusted comment: \xc0\xaf\n" + good.substr(good.find('\n') + 1),
       "signature text: not UTF-8"},
      {"bad base64", bad_base64,
       "signature text: second line is not the base64 form of a 74-byte signature"},
      {"short signature", short_line,
       "signature text: second line is not the base64 form of a 74-byte signature"},
      {"trusted prefix", no_trusted_prefix,
       "signature text: third line must start with \"trusted comment: \""},
      {"untrusted prefix", "Untrusted" + good.substr(9),
       "signature text: first line must start with \"untrusted comment: \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        minisign_error_text(verify_signed_document(*key_, kDoc, c.signature, 4096, "channel")),
        c.shown);
  }
}

TEST_F(MinisignInterop, ChecksTheTrustedCommentsFixedWords) {
  const std::string sha = sha256_hex(kDoc);
  std::string upper = sha;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The id and sequence number appear as placeholders because verification does not know which
  // values the caller wants.
  const std::string expected = "\"zav/1 channel <id> <seq> " + sha + "\"";
  // Each comment is properly signed, so the signature holds and only the comparison of words can
  // refuse it. The words are matched exactly: a doubled space, a trailing space, an uppercase
  // digest or a missing word is enough.
  for (const std::string& comment : {
           "zav/1 manifest live 42 " + sha,
           "zav/1 channel  live 42 " + sha,
           "zav/1 channel live 42 " + sha + " ",
           "zav/1 channel live 42 " + upper,
           "zav/2 channel live 42 " + sha,
           "zav/1 channel live " + sha,
           "zav/1 channel live 42 " + sha256_hex("other"),
       }) {
    SCOPED_TRACE(comment);
    const auto result = verify_signed_document(*key_, kDoc, sign(kDoc, comment), 4096, "channel");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().number(), 4u);
    EXPECT_EQ(result.error().display(),
              "trusted comment mismatch: signed \"" + comment + "\", expected " + expected);
  }
  // A double quote in the signed comment is shown escaped.
  const auto quoted = verify_signed_document(
      *key_, kDoc, sign(kDoc, "zav/1 \"channel\" live 42 " + sha), 4096, "channel");
  EXPECT_EQ(minisign_error_text(quoted),
            "trusted comment mismatch: signed \"zav/1 \\\"channel\\\" live 42 " + sha +
                "\", expected " + expected);

  // Words 3 and 4 are the caller's to compare.
  const auto passes = verify_signed_document(*key_, kDoc, sign(kDoc, "zav/1 channel beta 7 " + sha),
                                             4096, "channel");
  ASSERT_TRUE(passes.has_value()) << minisign_error_text(passes);
  EXPECT_EQ(passes->trusted_comment, "zav/1 channel beta 7 " + sha);
}

}  // namespace
}  // namespace zav_release
