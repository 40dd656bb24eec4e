/*
 * Tests the pin check first on plain values and then on files signed during the test. The
 * SignedFiles fixture writes one small program, and each test signs copies of it with different
 * options, reads them back with read_authenticode_signer and passes them through
 * check_launcher_signer. Reader errors are compared as exact texts, and the pin check has to hand
 * them on unchanged.
 */
#include "zav-launcher-ui/signer/signer_pin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/signing.h"
#include "zav-launcher-platform/authenticode.h"

namespace zav_launcher_ui {
namespace {

namespace fs = std::filesystem;
using zav_launcher_platform::read_authenticode_signer;

constexpr std::string_view kRoot = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr std::string_view kOid = "1.3.6.1.4.1.311.97.111111111.222222222.333333333.444444444";

TEST(SignerPins, AllThreeMustHoldAndOneTextServesEveryFailure) {
  const SignerPins pins{kRoot, kOid};
  // The profile comes second in the list, so the check has to look past the first usage.
  const std::vector<std::string> with_profile = {"1.3.6.1.5.5.7.3.3", std::string(kOid)};
  EXPECT_TRUE(check_signer_pins("Tarvenholt", kRoot, with_profile, true, pins));

  // Each row breaks just one of the three conditions: the profile, the timestamp, the root in
  // lower case, a root of the wrong length, and a usage with one more digit. The fourth row also
  // shows the escaping of a name with quotes, a backslash, a newline and a control character. The
  // text ends in "(true)" whenever the timestamp was not what failed.
  struct Case {
    std::string name;
    std::string root;
    std::vector<std::string> usages;
    bool timestamped;
    std::string text;
  } cases[] = {
      {"Tarvenholt",
       std::string(kRoot),
       {"1.3.6.1.5.5.7.3.3"},
       true,
       "signed by \"Tarvenholt\" under root " + std::string(kRoot) +
           " without the Tarvenholt profile, or not timestamped (true)"},
      {"Tarvenholt", std::string(kRoot), with_profile, false,
       "signed by \"Tarvenholt\" under root " + std::string(kRoot) +
           " without the Tarvenholt profile, or not timestamped (false)"},
      {"Tarvenholt", "0123456789abcdef0123456789abcdef01234567", with_profile, true,
       "signed by \"Tarvenholt\" under root 0123456789abcdef0123456789abcdef01234567"
       " without the Tarvenholt profile, or not timestamped (true)"},
      {"A \"B\" \\ C\n\x01", "AB", with_profile, true,
       "signed by \"A \\\"B\\\" \\\\ C\\n\\u{1}\" under root AB without the Tarvenholt profile, or "
       "not timestamped (true)"},
      // A usage that only begins with the profile is not the profile.
      {"X",
       std::string(kRoot),
       {std::string(kOid) + "1"},
       true,
       "signed by \"X\" under root " + std::string(kRoot) +
           " without the Tarvenholt profile, or not timestamped (true)"},
  };
  for (const auto& c : cases) {
    auto result = check_signer_pins(c.name, c.root, c.usages, c.timestamped, pins);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.text);
  }
  // A build without the maker's pins accepts nobody.
  EXPECT_FALSE(check_signer_pins("X", kRoot, with_profile, true, SignerPins{"", ""}));
}

// Holds an unsigned program, a signing setup and the trust in it for the length of one test.
// trust_ is built from signing_ and so has to be declared after it.
class SignedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_ / "program";
    std::ofstream(program_, std::ios::binary) << "#!/bin/sh\necho hello\n"
                                              << std::string(5000, 'x');
  }
  // Signs into a new file and leaves program_ as it was, so one test can make several copies under
  // different names.
  fs::path signed_copy(const std::string& name, const zav_testkit::SignOptions& options = {}) {
    const fs::path out = dir_ / name;
    signing_.sign(program_, out, options);
    return out;
  }
  // SignerPins holds only views, so the thumbprint is kept in root_; a view of a local string
  // would dangle on return.
  SignerPins pins() {
    root_ = signing_.root_thumbprint();
    return SignerPins{root_, kOid};
  }

  zav_testkit::TempDir dir_;
  zav_testkit::TestSigning signing_;
  zav_testkit::ScopedTrust trust_{signing_};
  fs::path program_;
  std::string root_;
};

TEST_F(SignedFiles, ReaderGivesTheFourOutputs) {
  const fs::path good = signed_copy("good");
  // The signed launcher ships as a program: it runs without a chmod.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The umask can be read only by setting it, hence the two calls above that set it to zero and
  // back. With a mask of 022 the expected permissions are 0755.
  EXPECT_EQ(fs::status(good).permissions() & fs::perms::all, fs::perms(0777 & ~mask));
  auto signer = read_authenticode_signer(good);
  ASSERT_TRUE(signer) << signer.error();
  EXPECT_EQ(signer->display_name, "Tarvenholt Test Publisher");
  EXPECT_EQ(signer->root_thumbprint, signing_.root_thumbprint());
  EXPECT_EQ(signer->root_thumbprint.size(), 40u);
  // The vectors are compared in order, so the reader must give the usages in the order shown here.
  EXPECT_EQ(signer->key_usages, (std::vector<std::string>{"1.3.6.1.5.5.7.3.3", std::string(kOid)}));
  EXPECT_TRUE(signer->timestamped);

  // A leaf without extended key usages and without a timestamp is still read successfully: both
  // show up as an empty list and a false flag, not as an error. Refusing such a file is left to
  // the pin check.
  auto plain =
      read_authenticode_signer(signed_copy("plain", {.leaf = "noeku", .timestamp = false}));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->key_usages.empty());
  EXPECT_FALSE(plain->timestamped);
}

TEST_F(SignedFiles, UnsignedDamagedAndUnchainedFilesAreRefused) {
  const fs::path good = signed_copy("good");
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  };
  std::string tampered = bytes;
  // Index 10 is the "e" of "echo", after the ten bytes of the first line, and flipping its lowest
  // bit turns it into "d". The length of the file and its signature stay as they were.
  tampered[10] ^= 1;  // one bit of the program
  std::string long_length = bytes;
  // The last 24 bytes begin with the signature's length, eight bytes with the lowest first. Offset
  // 7 is therefore the highest byte, and 0x7F there makes the length larger than any real file.
  long_length[bytes.size() - 24 + 7] = 0x7F;  // a signature longer than the file
  // Eight bytes after the signature, inside the region its length declares:
  // the region must hold the signature and nothing else.
  std::string padded = bytes.substr(0, bytes.size() - 24) + std::string("JUNKJUNK") +
                       bytes.substr(bytes.size() - 24);
  {
    // Reads the length from its highest byte down, adds the eight junk bytes and writes it back
    // lowest byte first. A length of 0x1234, stored as 34 12 and six zeros, would become 0x123C,
    // stored as 3C 12 and six zeros.
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
      length = (length << 8) | static_cast<unsigned char>(padded[padded.size() - 24 + i]);
    length += 8;
    for (int i = 0; i < 8; ++i)
      padded[padded.size() - 24 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }

  // The unsigned, empty, overlong and padded files share one error, while a missing file, a
  // changed program and a broken chain each have their own.
  struct Case {
    fs::path file;
    std::string error;
  } cases[] = {
      {program_, "WinVerifyTrust: 0x800B0100"},
      {write("empty", ""), "WinVerifyTrust: 0x800B0100"},
      {dir_ / "absent", "WinVerifyTrust: 0x80070002"},
      {write("tampered", tampered), "WinVerifyTrust: 0x80096010"},
      {write("long", long_length), "WinVerifyTrust: 0x800B0100"},
      {write("padded", padded), "WinVerifyTrust: 0x800B0100"},
      // The leaf's chain is not in the signature: nothing to chain it to.
      {signed_copy("nochain", {.chain = "other-chain"}), "WinVerifyTrust: 0x800B010A"},
  };
  for (const auto& c : cases) {
    auto signer = read_authenticode_signer(c.file);
    ASSERT_FALSE(signer) << c.file;
    EXPECT_EQ(signer.error(), c.error) << c.file;
    // The pins would match this signing setup, so the same text here shows that the reader's error
    // comes through before any pin is compared.
    EXPECT_EQ(check_launcher_signer(c.file, pins()).error(), c.error);
  }
}

TEST_F(SignedFiles, PinAcceptsOnlyThePublisherProfileTimestamped) {
  EXPECT_TRUE(check_launcher_signer(signed_copy("good"), pins()));
  // Signs a copy under a different root. The reader has to accept it, so that the refusal below
  // comes from the pin. A failed reading gives an empty string, which the length check after this
  // catches.
  const std::string other_root = [&] {
    auto s = read_authenticode_signer(
        signed_copy("other", {.leaf = "other-leaf", .chain = "other-chain"}));
    return s ? s->root_thumbprint : std::string();
  }();
  ASSERT_EQ(other_root.size(), 40u);
  ASSERT_NE(other_root, signing_.root_thumbprint());
  // The rows depart from the accepted file in the root, in the leaf certificate and in the
  // timestamp. The first one reuses the file signed by the lambda above.
  struct Case {
    fs::path file;
    std::string root;
    bool timestamped;
  } cases[] = {
      {dir_ / "other", other_root, true},
      {signed_copy("noprofile", {.leaf = "noprofile"}), signing_.root_thumbprint(), true},
      {signed_copy("untimed", {.timestamp = false}), signing_.root_thumbprint(), false},
  };
  for (const auto& c : cases) {
    auto result = check_launcher_signer(c.file, pins());
    ASSERT_FALSE(result) << c.file;
    EXPECT_EQ(result.error(), "signed by \"Tarvenholt Test Publisher\" under root " + c.root +
                                  " without the Tarvenholt profile, or not timestamped (" +
                                  (c.timestamped ? "true" : "false") + ")");
  }
}

// A timestamp counts only when its token verifies: signed by an authority
// that chains to a root this machine trusts, over this signature's bytes. It
// then fixes the moment the leaf must have been valid; without one the leaf
// must be valid now.
TEST_F(SignedFiles, OnlyASoundTimestampCountsAndItDatesTheLeaf) {
  using Options = zav_testkit::SignOptions;
  // The same expired leaf passes with a timestamp from June 2020 and fails with one made now, so
  // the stamped moment decides and not the mere presence of a token. A token that does not verify
  // leaves a current leaf untimed, but makes an expired one an error.
  struct Case {
    std::string name;
    Options options;
    std::string outcome;  // "timestamped", "untimed" or the reader's error
  } cases[] = {
      {"timestamped", {}, "timestamped"},
      {"none", {.timestamp = false}, "untimed"},
      {"junk-token", {.timestamp = false, .junk = "timestamp"}, "untimed"},
      {"junk-countersignature", {.timestamp = false, .junk = "countersignature"}, "untimed"},
      {"untrusted-authority", {.tsa = "other-tsa"}, "untimed"},
      {"other-bytes", {.timestamp_other_bytes = true}, "untimed"},
      {"expired-untimed", {.leaf = "expired", .timestamp = false}, "WinVerifyTrust: 0x800B0101"},
      {"expired-timestamped-in-2020",
       {.leaf = "expired", .timestamp_time = "20200601000000Z"},
       "timestamped"},
      {"expired-timestamped-now", {.leaf = "expired"}, "WinVerifyTrust: 0x800B0101"},
      {"expired-junk",
       {.leaf = "expired", .timestamp = false, .junk = "timestamp"},
       "WinVerifyTrust: 0x800B0101"},
      {"expired-untrusted-authority",
       {.leaf = "expired", .tsa = "other-tsa", .timestamp_time = "20200601000000Z"},
       "WinVerifyTrust: 0x800B0101"},
      {"expired-other-bytes",
       {.leaf = "expired", .timestamp_time = "20200601000000Z", .timestamp_other_bytes = true},
       "WinVerifyTrust: 0x800B0101"},
  };
  for (const auto& c : cases) {
    const fs::path file = signed_copy(c.name, c.options);
    auto signer = read_authenticode_signer(file);
    auto pinned = check_launcher_signer(file, pins());
    // An outcome with this prefix is the reader's own error, so there is no signer to look at and
    // the pin check must give the same text.
    if (c.outcome.starts_with("WinVerifyTrust")) {
      ASSERT_FALSE(signer) << c.name;
      EXPECT_EQ(signer.error(), c.outcome) << c.name;
      EXPECT_EQ(pinned.error(), c.outcome) << c.name;
      continue;
    }
    ASSERT_TRUE(signer) << c.name << ": " << signer.error();
    EXPECT_EQ(signer->timestamped, c.outcome == "timestamped") << c.name;
    if (c.outcome == "timestamped") {
      EXPECT_TRUE(pinned) << c.name << ": " << pinned.error();
    } else {
      // An untimed file is read without error and refused only by the pin check, whose text ends
      // in "(false)".
      ASSERT_FALSE(pinned) << c.name;
      EXPECT_EQ(pinned.error(), "signed by \"Tarvenholt Test Publisher\" under root " +
                                    signing_.root_thumbprint() +
                                    " without the Tarvenholt profile, or not timestamped (false)")
          << c.name;
    }
  }
}

// The authority's root counts only where the machine trusts it.
TEST_F(SignedFiles, ATimestampFromARootTheMachineDoesNotTrustIsNone) {
  // Both files are signed before SSL_CERT_DIR changes, so the empty folder affects only how they
  // are read.
  const fs::path good = signed_copy("good");
  const fs::path old = signed_copy("old", {.leaf = "expired", .timestamp_time = "20200601000000Z"});
  zav_testkit::TempDir empty;
  const zav_testkit::ScopedEnv untrusted("SSL_CERT_DIR", empty.path().string());
  auto signer = read_authenticode_signer(good);
  ASSERT_TRUE(signer) << signer.error();
  // The leaf is still valid now, so losing the timestamp costs this file only its flag.
  EXPECT_FALSE(signer->timestamped);
  // Without a timestamp that counts, the leaf is judged by the present time, and the file that the
  // 2020 stamp would have carried is refused as expired.
  auto expired = read_authenticode_signer(old);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "WinVerifyTrust: 0x800B0101");
}

}  // namespace
}  // namespace zav_launcher_ui
