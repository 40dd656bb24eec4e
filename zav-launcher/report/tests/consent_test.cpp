/*
 * Exercises the crash reporting choice kept on disk: reading and saving it, making install ids,
 * deriving the neighbouring paths and deleting them, then the release name, the reporter's
 * construction and the upload address. Most loader cases write raw text, so parsing is checked
 * apart from saving. Random sources are passed in as functions, which makes ids predictable and
 * lets a failing generator be tried. Several tests are chains of steps that reuse one path, so the
 * order of their statements matters.
 */
#include "zav-launcher/report/consent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher/report/crash_reporter.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using zav_testkit::read_text;
using zav_testkit::write_text;

// 32 lowercase hex digits, the accepted shape. The refused ids in FileForms each break it in one
// way: upper case, 31 digits, 33 digits, or a "g".
const std::string kId = "0123456789abcdef0123456789abcdef";

// The byte is captured by value, so the returned function stays valid after this call ends. A byte
// of 0xab gives an id of sixteen "ab" pairs.
RandomSource fixed_random(std::uint8_t byte) {
  return [byte] {
    InstallIdBytes bytes;
    bytes.fill(byte);
    return std::expected<InstallIdBytes, std::string>(bytes);
  };
}

RandomSource failing_random() {
  return [] {
    return std::expected<InstallIdBytes, std::string>(std::unexpected("unexpected situation"));
  };
}

// googletest builds a new fixture object for each test, so each one starts with its own folder and
// no consent file until it makes one.
class ConsentTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "crash-reporting.json"; }
  zav_testkit::TempDir dir_{"zav-consent"};
};

// The file may be an object, with keys in either order and unknown keys ignored, or an array read
// by position as enabled, id and an optional time. A missing or null time loads as nullopt. Only
// JSON's own whitespace may follow the value, which is why the form feed case is refused while
// space, tab, CR and LF pass.
TEST_F(ConsentTest, FileForms) {
  struct Case {
    std::string text;
    std::optional<Consent> expected;
  };
  const std::string valid = R"({"enabled":true,"install_id":")" + kId + R"(","enabled_at":5})";
  const Case cases[] = {
      {valid, Consent{true, kId, 5}},
      {R"({"install_id":")" + kId + R"(","enabled":false})", Consent{false, kId, std::nullopt}},
      {R"({"enabled":true,"install_id":")" + kId + R"(","enabled_at":null})",
       Consent{true, kId, std::nullopt}},
      {R"({"enabled":true,"install_id":")" + kId + R"(","extra":{"any":[1]}})",
       Consent{true, kId, std::nullopt}},
      {"[false,\"" + kId + "\"]", Consent{false, kId, std::nullopt}},
      {"[true,\"" + kId + "\",7]", Consent{true, kId, 7}},
      {"[true,\"" + kId + "\",null]", Consent{true, kId, std::nullopt}},
      {valid + " \t\r\n", Consent{true, kId, 5}},
      // Refused.
      {"[true,\"" + kId + "\",7,8]", std::nullopt},
      {"[true]", std::nullopt},
      {R"({"enabled":true})", std::nullopt},
      {R"({"enabled":true,"enabled":true,"install_id":")" + kId + R"("})", std::nullopt},
      {R"({"enabled":"yes","install_id":")" + kId + R"("})", std::nullopt},
      {R"({"enabled":true,"install_id":")" + kId + R"(","enabled_at":-1})", std::nullopt},
      {valid + "x", std::nullopt},
      {valid + "\f", std::nullopt},
      {R"({"enabled":true,"install_id":"0123456789ABCDEF0123456789abcdef"})", std::nullopt},
      {R"({"enabled":true,"install_id":"0123456789abcdef0123456789abcde"})", std::nullopt},
      {R"({"enabled":true,"install_id":"0123456789abcdef0123456789abcdef0"})", std::nullopt},
      {R"({"enabled":true,"install_id":"0123456789abcdef0123456789abcdeg"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    write_text(file(), c.text);
    EXPECT_EQ(load_consent(file()), c.expected) << c.text;
  }
  // A missing file gives the same nullopt as a refused one, so callers cannot tell the two apart
  // from this result alone.
  fs::remove(file());
  EXPECT_EQ(load_consent(file()), std::nullopt);
}

// The padding is trailing whitespace, which the loader accepts, so length alone decides: 4096
// bytes load and 4097 do not.
TEST_F(ConsentTest, SizeCap) {
  const std::string valid = R"({"enabled":true,"install_id":")" + kId + R"("})";
  write_text(file(), valid + std::string(4096 - valid.size(), ' '));
  EXPECT_TRUE(load_consent(file()).has_value());
  write_text(file(), valid + std::string(4097 - valid.size(), '\n'));
  EXPECT_FALSE(load_consent(file()).has_value());
}

// The time marks the last change from off to on. Here 10 becomes 100 on switching on, 200 is
// ignored because reporting is already on, switching off at 300 leaves 100, and switching on again
// stamps 400.
TEST_F(ConsentTest, SwitchingStampsOnlyTheSwitchOn) {
  Consent c{false, kId, 10};
  set_reporting_enabled(c, true, 100);
  EXPECT_EQ(c, (Consent{true, kId, 100}));
  set_reporting_enabled(c, true, 200);
  EXPECT_EQ(c.enabled_at, 100u);
  set_reporting_enabled(c, false, 300);
  EXPECT_EQ(c, (Consent{false, kId, 100}));
  set_reporting_enabled(c, true, 400);
  EXPECT_EQ(c, (Consent{true, kId, 400}));
}

TEST_F(ConsentTest, SaveWritesTheCompactFormThroughItsTemporarySibling) {
  const fs::path nested = dir_ / "a" / "b" / "crash-reporting.json";
  // Neither "a" nor "b" exists yet, so the save has to create the parent folders. The absent time
  // is then left out of the text rather than written as null.
  ASSERT_TRUE(save_consent(Consent{true, kId, std::nullopt}, nested));
  EXPECT_EQ(read_text(nested), R"({"enabled":true,"install_id":")" + kId + R"("})");
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "crash-reporting.tmp"));
  // A second name of the saved file: a save that rewrote the file in place
  // would change what it reads; one renamed over it leaves it whole.
  const fs::path held = dir_ / "a" / "held.json";
  fs::create_hard_link(nested, held);
  ASSERT_TRUE(save_consent(Consent{false, kId, 12}, nested));
  EXPECT_EQ(read_text(nested),
            R"({"enabled":false,"install_id":")" + kId + R"(","enabled_at":12})");
  EXPECT_EQ(read_text(held), R"({"enabled":true,"install_id":")" + kId + R"("})");
  // The two names shared one file after the hard link was made. They differ now because the rename
  // gave the first name a new file.
  EXPECT_FALSE(fs::equivalent(nested, held));
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "crash-reporting.tmp"));
  // The save goes through that sibling and no other name: a folder of the
  // player's standing there stops it, and the file keeps what it held.
  const fs::path sibling = dir_ / "a" / "b" / "crash-reporting.tmp";
  fs::create_directory(sibling);
  const auto stopped = save_consent(Consent{true, kId, 30}, nested);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().find(sibling.string()), std::string::npos) << stopped.error();
  EXPECT_EQ(read_text(nested),
            R"({"enabled":false,"install_id":")" + kId + R"(","enabled_at":12})");
  EXPECT_TRUE(fs::is_directory(sibling));
  // The blocking folder has to go before the later saves, which are meant to fail for other
  // reasons.
  fs::remove(sibling);

  EXPECT_EQ(save_consent(Consent{true, "ABC", 1}, nested).error(),
            "crash reporting install id is invalid");
  // A bare file name has an empty parent path, so there is no folder to save in, and it is refused
  // instead of landing in the working directory.
  EXPECT_EQ(save_consent(Consent{true, kId, 1}, "crash-reporting.json").error(),
            "settings file has no directory");
  write_text(dir_ / "plain", "x");
  const auto blocked = save_consent(Consent{true, kId, 1}, dir_ / "plain" / "crash-reporting.json");
  ASSERT_FALSE(blocked);
  // Searching backwards from position 0 can match only at the start, so this requires the message
  // to begin with the path of the regular file that stands where a folder is needed.
  EXPECT_EQ(blocked.error().rfind((dir_ / "plain").string() + ": ", 0), 0u) << blocked.error();

  EXPECT_EQ(consent_temp_path(nested), dir_ / "a" / "b" / "crash-reporting.tmp");
  EXPECT_EQ(sent_dir_path(nested), dir_ / "a" / "b" / "crash-sent");
}

// Three outcomes are kept apart: a valid file is used as it stands, a missing file yields a new
// choice that is on and saved, and a file that is present but unusable yields one that is off and
// leaves the disk alone.
TEST_F(ConsentTest, LoadOrCreateCases) {
  const std::string stored = R"({"enabled":false,"install_id":")" + kId + R"("})";
  write_text(file(), stored);
  // The generator would have produced "abab...", so getting kId back shows that the id came from
  // the file.
  EXPECT_EQ(load_or_create_consent(file(), fixed_random(0xab)),
            (Consent{false, kId, std::nullopt}));

  fs::remove(file());
  // Read before the call, so the stamped time can equal it but not precede it.
  const std::uint64_t before = zav_launcher_platform::unix_now();
  Consent created = load_or_create_consent(file(), fixed_random(0xab));
  EXPECT_TRUE(created.enabled);
  EXPECT_EQ(created.install_id,
            std::string(32, 'x').replace(0, 32, "abababababababababababababababab"));
  EXPECT_GE(created.enabled_at.value(), before);
  EXPECT_EQ(load_consent(file()), created);

  const std::string bad = R"({"enabled":true,"install_id":"BAD"})";
  write_text(file(), bad);
  Consent unusable = load_or_create_consent(file(), fixed_random(0x01));
  EXPECT_FALSE(unusable.enabled);
  EXPECT_EQ(unusable.install_id, "01010101010101010101010101010101");
  EXPECT_TRUE(unusable.enabled_at.has_value());
  // The unusable file keeps its bytes; the replacement choice exists only in the returned value.
  EXPECT_EQ(read_text(file()), bad);

  fs::remove(file());
  fs::create_directory(file());  // present but not a file
  EXPECT_FALSE(load_or_create_consent(file(), fixed_random(0x01)).enabled);
  fs::remove(file());

  // Without random bytes there is no id, so reporting is off, the id is empty and nothing is
  // written. A later call can then try again as if for the first time.
  EXPECT_EQ(load_or_create_consent(file(), failing_random()), (Consent{false, "", std::nullopt}));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(new_consent(failing_random()).error(), "install id: unexpected situation");
}

// No source is passed, so the default one is used. Two ids of 128 random bits have only a
// negligible chance of being equal.
TEST_F(ConsentTest, TheSystemGeneratorGivesDistinctIds) {
  const auto a = new_consent();
  const auto b = new_consent();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_valid_install_id(a->install_id));
  EXPECT_NE(a->install_id, b->install_id);
}

TEST_F(ConsentTest, DataPathsAndTheirRemoval) {
  const fs::path settings = dir_ / "launcher-ui.json";
  EXPECT_EQ(consent_path(settings), dir_ / "crash-reporting.json");
  EXPECT_EQ(spool_dir_path(settings), dir_ / "crash-spool");
  EXPECT_EQ(consent_path("launcher-ui.json"), std::nullopt);
  EXPECT_EQ(spool_dir_path("launcher-ui.json"), std::nullopt);
  // With no folder in the path there is nothing to derive or delete. The result is also empty
  // below, where files do get removed, so it is not a list of what was deleted.
  EXPECT_TRUE(remove_crash_data("launcher-ui.json").empty());

  // The spool holds a subfolder and a file, so the removal has to be recursive.
  fs::create_directories(dir_ / "crash-spool" / "sub");
  write_text(dir_ / "crash-spool" / "a.json", "{}");
  EXPECT_TRUE(remove_crash_data(settings).empty());
  EXPECT_FALSE(fs::exists(dir_ / "crash-spool"));

  write_text(dir_ / "crash-reporting.json", "{}");
  write_text(dir_ / "crash-reporting.tmp", "{}");
  fs::create_directories(dir_ / "crash-sent");
  write_text(dir_ / "launcher-ui.json", "{}");
  EXPECT_TRUE(remove_crash_data(settings).empty());
  for (const char* gone : {"crash-reporting.json", "crash-reporting.tmp", "crash-sent"}) {
    EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
  }
  // The settings file shares the folder with the crash data and must survive its removal.
  EXPECT_TRUE(fs::exists(settings));
}

// The name joins the version and the first 12 characters of the commit. Control characters are
// dropped, including DEL and U+0085, which is the two bytes C2 85.
TEST(ReleaseNameTest, CleanedAndCut) {
  EXPECT_EQ(release_name("1.4.0", "0123456789abcdef0123"), "zav-launcher@1.4.0.0123456789ab");
  EXPECT_EQ(release_name("1.\x01"
                         "4\x7f.\xC2\x85"
                         "0",
                         "abc"),
            "zav-launcher@1.4.0.abc");
  // The whole name is cut to 64 characters: the 13 of "zav-launcher@" leave room for 51 of the
  // version, and the commit falls away.
  EXPECT_EQ(release_name(std::string(80, 'v'), "c"), "zav-launcher@" + std::string(51, 'v'));
  // One of this character's bytes is 0x82, which as a code point would be a control character, so
  // the cleaning must judge decoded characters, not single bytes.
  EXPECT_EQ(release_name("\xE2\x82\xAC", "c"), "zav-launcher@\xE2\x82\xAC.c");
}

TEST(NewCrashReporterTest, DerivesTheSentFolderAndSharesItsPassState) {
  const CrashReporter reporter = new_crash_reporter(
      "/d/crash-reporting.json", "/d/crash-spool",
      IngestTarget{"https://x/api/errors/v1/events", {}}, "live", "zav-launcher@1.0.0.abc");
  EXPECT_EQ(reporter.sent_dir, "/d/crash-sent");
  EXPECT_EQ(reporter.channel, "live");
  EXPECT_EQ(reporter.context, nullptr);
  const CrashReporter clone = reporter;
  EXPECT_EQ(clone.pass_state.get(), reporter.pass_state.get());
  // Two null pointers would also pass the comparison above, so this is what proves that copies
  // share a real state object.
  ASSERT_NE(reporter.pass_state, nullptr);
}

}  // namespace
}  // namespace zav_launcher

namespace zav_launcher {
namespace {

// The path is resolved as a relative reference: a last segment without a closing slash is
// replaced, so "/site" loses "site" while "/site/" keeps it. Query and fragment are dropped,
// scheme and host are lowercased, and the default port 443 disappears.
TEST(IngestUrlTest, ResolvesTheEndpointAgainstTheWebsite) {
  struct Case {
    const char* website;
    std::string expected;  // the URL, or "!" and the error
  };
  const Case cases[] = {
      {"https://play.example.com", "https://play.example.com/api/errors/v1/events"},
      {"https://play.example.com/", "https://play.example.com/api/errors/v1/events"},
      {"https://play.example.com/site", "https://play.example.com/api/errors/v1/events"},
      {"https://play.example.com/site/", "https://play.example.com/site/api/errors/v1/events"},
      {"https://play.example.com/?q=1#frag", "https://play.example.com/api/errors/v1/events"},
      {"HTTPS://Play.Example.COM:443/a/b?x#y", "https://play.example.com/a/api/errors/v1/events"},
      {"http://play.example.com/", "!crash reports go only to an HTTPS website"},
      {"play.example.com", "!website_url is not a URL"},
      {"", "!website_url is not a URL"},
  };
  for (const Case& c : cases) {
    const auto target = ingest_url(c.website, std::nullopt);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(target) << c.website;
      EXPECT_EQ(target.error(), c.expected.substr(1)) << c.website;
    } else {
      ASSERT_TRUE(target) << c.website << ": " << target.error();
      EXPECT_EQ(target->url, c.expected) << c.website;
      EXPECT_EQ(target->website_ca, std::nullopt);
    }
  }
  EXPECT_EQ(ingest_url("https://a.test/", std::filesystem::path("/ca.pem"))->website_ca, "/ca.pem");
}

}  // namespace
}  // namespace zav_launcher
