/*
 * Tests the distribution document from its bytes on disk to its rules and its key file. The
 * DistributionFile tests go through load_distribution with a real file, while the rule tables
 * parse a changed copy of the fixture's document in memory and pass it to the validator, which
 * keeps errors of shape apart from errors of content. Two tests hold the launcher and the
 * publishing tool to the same reading of URLs, one through a shared table, one by running the
 * tool's Python over a large set of hosts.
 */
#include "zav-launcher-ui/config/distribution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/system_python.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-ui/config/publisher_trust.h"
#include "zav-launcher-ui/config/tests/config_fixture.h"
#include "zav-launcher/net/url.h"
#include "zav-release/json_record.h"

namespace zav_launcher_ui {
namespace {

using zav_config_test::distribution_json;
using zav_config_test::key_text;
using zav_config_test::kKeyLine;

class DistributionFile : public ::testing::Test {
 protected:
  // The file name is the same on each call, so a second write replaces the first document; load it
  // before writing the next one.
  std::filesystem::path write(const std::string& bytes) {
    const auto path = dir_.path() / "distribution.json";
    zav_testkit::write_text(path.string(), bytes);
    return path;
  }
  // Takes loose JSON rather than a Distribution so that a test can hand over documents the type
  // could not hold, such as one with an unknown key.
  std::expected<Distribution, std::string> load(const nlohmann::json& document) {
    return load_distribution(write(document.dump()));
  }
  zav_testkit::TempDir dir_{"zav-dist"};
};

// The loader keeps the text it was given; bringing URLs to one form is left to the code that
// compares them or asks for the origin.
TEST_F(DistributionFile, ValidFileKeepsItsValuesAsWritten) {
  auto loaded = load(distribution_json());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->base_url, "https://releases.example.com/game");  // no slash added
  EXPECT_EQ(loaded->public_key, key_text(kKeyLine));
  EXPECT_EQ(loaded->client_args, (std::vector<std::string>{"127.0.0.1", "1"}));
  EXPECT_EQ(loaded->website_url, "https://www.example.com");
  EXPECT_EQ(website_origin(*loaded), "https://www.example.com");

  // A null website and an absent one must both load. The null case also shows that website_origin
  // then gives none instead of failing.
  auto document = distribution_json();
  document["website_url"] = nullptr;
  loaded = load(document);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->website_url);
  EXPECT_FALSE(website_origin(*loaded));
  document.erase("website_url");
  document["client_args"] = nlohmann::json::array();
  EXPECT_TRUE(load(document)) << "no website and no client arguments are valid";
}

TEST_F(DistributionFile, ReadAndParseFailuresNameTheConfiguration) {
  EXPECT_TRUE(load_distribution(dir_.path() / "missing.json")
                  .error()
                  .starts_with("distribution configuration: No such file or directory"));

  // 16384 bytes are read; one more is refused. White space pads the valid file.
  std::string text = distribution_json().dump();
  // Brings the text to exactly 16384 bytes. The unpadded document must be shorter than that, or
  // the unsigned subtraction would wrap. Trailing spaces are legal JSON, so the size is the one
  // thing that changes between the two loads.
  text.append(16384 - text.size(), ' ');
  EXPECT_TRUE(load_distribution(write(text)));
  text.push_back(' ');
  const auto long_file = load_distribution(write(text));
  ASSERT_FALSE(long_file);
  EXPECT_TRUE(long_file.error().starts_with("distribution configuration: ")) << long_file.error();
  // The message has to name the limit, so that a reader of the error learns how large the file may
  // be.
  EXPECT_NE(long_file.error().find("16384"), std::string::npos) << long_file.error();

  // Three documents, each with a single fault of shape: a key that is not declared, a required key
  // left out, and a string where a list belongs.
  auto unknown = distribution_json();
  unknown["extra"] = 1;
  auto missing = distribution_json();
  missing.erase("channel");
  auto wrong_type = distribution_json();
  wrong_type["client_args"] = "127.0.0.1 1";
  // Written by hand because a JSON object in memory holds a key once. Both values are equal, so it
  // is the repetition that must be refused, not a conflict between them.
  const std::string twice = R"({"base_url":"https://a.example/","base_url":"https://a.example/",)"
                            R"("channel":"live","public_key":"x","client_args":[]})";
  // The values in key order are no distribution: it is an object.
  const auto valid = distribution_json();
  const auto as_array =
      nlohmann::json::array({valid["base_url"], valid["channel"], valid["public_key"],
                             valid["client_args"], valid["website_url"]});
  // The check stops at the prefix because the rest of the message depends on where parsing gave
  // up.
  for (const std::string& bad : {unknown.dump(), missing.dump(), wrong_type.dump(), twice,
                                 as_array.dump(), std::string("not json"), std::string()}) {
    const auto refused = load_distribution(write(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("distribution configuration: ")) << refused.error();
  }
}

TEST(DistributionRules, EveryRuleInOrder) {
  struct Case {
    const char* name;
    nlohmann::json change;  // merged into the valid document
    std::string expected;   // "" = valid; a text ending in ": " = that prefix
  };
  // White space outside ASCII, two and three bytes long in UTF-8. A test for ASCII blanks alone
  // would let both through; the accented argument further down shows that non-ASCII text as such
  // is allowed.
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  const Case cases[] = {
      {"slash kept optional", {{"base_url", "https://h.example/"}}, ""},
      {"plain http",
       {{"base_url", "http://h.example/"}},
       "distribution base_url: must be an https:// URL"},
      {"credentials",
       {{"base_url", "https://u@h.example/"}},
       "distribution base_url: must not contain credentials, a query or a fragment"},
      {"query",
       {{"base_url", "https://h.example/?a"}},
       "distribution base_url: must not contain credentials, a query or a fragment"},
      {"fragment",
       {{"base_url", "https://h.example#x"}},
       "distribution base_url: must not contain credentials, a query or a fragment"},
      // Every trust comparison parses the URL: one it cannot parse is refused now.
      {"no host", {{"base_url", "https://"}}, "distribution base_url: empty host"},
      {"no host with slashes", {{"base_url", "https:///"}}, "distribution base_url: empty host"},
      {"port out of range",
       {{"base_url", "https://h.example:65536/"}},
       "distribution base_url: invalid port number"},
      {"bad host character", {{"base_url", "https://h ex/"}}, "distribution base_url: "},
      {"host and port", {{"base_url", "https://H.example:8443"}}, ""},
      {"empty channel", {{"channel", ""}}, "distribution channel is invalid"},
      {"channel with slash", {{"channel", "live/beta"}}, "distribution channel is invalid"},
      {"channel with dots", {{"channel", ".."}}, "distribution channel is invalid"},
      {"bad key", {{"public_key", "untrusted comment: x\nshort\n"}}, "distribution public_key: "},
      {"empty argument",
       {{"client_args", {"a", ""}}},
       "client_args must be nonempty arguments without whitespace"},
      {"space",
       {{"client_args", {"a b"}}},
       "client_args must be nonempty arguments without whitespace"},
      {"tab",
       {{"client_args", {"a\tb"}}},
       "client_args must be nonempty arguments without whitespace"},
      {"no-break space",
       {{"client_args", {"a" + nbsp + "b"}}},
       "client_args must be nonempty arguments without whitespace"},
      {"ideographic space",
       {{"client_args", {ideographic}}},
       "client_args must be nonempty arguments without whitespace"},
      {"non-ascii argument", {{"client_args", {"\xC3\xA9t\xC3\xA9"}}}, ""},
      {"website with port", {{"website_url", "https://www.example.com:8443/"}}, ""},
      {"website path",
       {{"website_url", "https://www.example.com/news"}},
       "website_url must be a credential-free website origin"},
      {"base_url checked first",
       {{"base_url", "http://h/"}, {"channel", ""}},
       "distribution base_url: must be an https:// URL"},
  };
  for (const Case& c : cases) {
    // A fresh valid document for each case, so nothing but the named change can cause the result.
    auto document = distribution_json();
    // A merge patch replaces a list as a whole: {"a b"} takes the place of both default arguments.
    // A null value in a change would remove the key rather than set it to null.
    document.merge_patch(c.change);
    // Parsing must succeed for each case, even one with an empty channel. The refusal then comes
    // from validate_distribution and not from the reader.
    auto distribution = zav_release::read_strict<Distribution>(document.dump());
    ASSERT_TRUE(distribution) << c.name;
    const auto result = validate_distribution(*distribution);
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else if (c.expected.ends_with(": ")) {
      // Asserted before error() is read, since an expected that holds a value has no error to
      // read.
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().starts_with(c.expected)) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.expected) << c.name;
    }
  }
}

TEST(DistributionRules, WebsiteUrlVariants) {
  const std::string origin = "website_url must be a credential-free website origin";
  const std::pair<const char*, std::string> cases[] = {
      {"https://www.example.com", ""},
      {"https://www.example.com/", ""},
      {"https://www.example.com:8443", ""},
      {"https://WWW.Example.COM/", ""},
      {"https://www.example.com/news/", origin},
      {"https://user@www.example.com/", origin},
      {"https://user:pw@www.example.com/", origin},
      {"https://:pw@www.example.com/", origin},
      {"https://www.example.com/?q=1", origin},
      {"https://www.example.com/#top", origin},
      {"http://www.example.com/", origin},
      {"ftp://www.example.com/", origin},
      {"not a url", "website_url is not a URL"},
      {"https://", "website_url is not a URL"},
      {"", "website_url is not a URL"},
  };
  for (const auto& [text, expected] : cases) {
    const auto result = validate_website_url(text);
    if (expected.empty()) {
      EXPECT_TRUE(result) << text << ": " << result.error();
    } else {
      // Success is turned into the word "valid", so an unexpected pass shows up as a plain text
      // difference and error() is not read on a success.
      EXPECT_EQ(result ? std::string("valid") : result.error(), expected) << text;
    }
  }
  // Validation is skipped here, as website_origin works on the field alone. The host is
  // lower-cased, the final slash goes, and a port stays if it is not the default.
  Distribution with_port;
  with_port.website_url = "https://WWW.Example.com:8443/";
  EXPECT_EQ(website_origin(with_port), "https://www.example.com:8443");
  // 443 is the default port of https, so it disappears from the origin, unlike 8443 above.
  with_port.website_url = "https://www.example.com:443/";
  EXPECT_EQ(website_origin(with_port), "https://www.example.com");
}

// The publishing tool checks the URLs it writes by the same table.
TEST(DistributionRules, TheSharedUrlTableHoldsTheLaunchersOwn) {
  std::ifstream in(ZAV_SOURCE_DIR "/zav-launcher-ui/config/tests/distribution_url_cases.json");
  // A missing or malformed table makes parse throw, and at() throws on a missing section, so the
  // test fails instead of passing with no cases.
  const auto cases = nlohmann::json::parse(in);
  for (const auto& c : cases.at("base_url")) {
    auto document = distribution_json();
    document["base_url"] = c.at("url");
    auto distribution = zav_release::read_strict<Distribution>(document.dump());
    ASSERT_TRUE(distribution) << c;
    const auto result = validate_distribution(*distribution);
    // In this section "refused" is null for a valid URL and otherwise the message without its
    // "distribution base_url: " prefix.
    if (c.at("refused").is_null()) {
      EXPECT_TRUE(result) << c << ": " << result.error();
    } else {
      EXPECT_EQ(result ? std::string("valid") : result.error(),
                "distribution base_url: " + c.at("refused").get<std::string>())
          << c;
    }
  }
  for (const auto& c : cases.at("website_url")) {
    // Here "refused" is a plain yes or no. Negating the result gives true for a refusal, so the
    // two can be compared directly.
    EXPECT_EQ(!validate_website_url(c.at("url").get<std::string>()), c.at("refused").get<bool>())
        << c;
  }
  // The base URLs a real install is served from, and the URL a launcher
  // requests for each (the install itself is RequestedUrl's).
  auto with_port = [](std::string text) {
    for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}"))
      text.replace(at, 6, "8443");
    return text;
  };
  for (const auto& c : cases.at("requested")) {
    auto document = distribution_json();
    document["base_url"] = with_port(c.at("url"));
    auto distribution = zav_release::read_strict<Distribution>(document.dump());
    ASSERT_TRUE(distribution) << c;
    const auto valid = validate_distribution(*distribution);
    EXPECT_TRUE(valid) << c << ": " << valid.error();
    // The loaded URL keeps its spelling, so the form a launcher requests is worked out here. The
    // expected text goes through with_port as well, which keeps both sides on the same port.
    const auto requested = normalize_base_url(distribution->base_url);
    EXPECT_EQ(requested ? *requested : requested.error(), with_port(c.at("request"))) << c;
  }
}

// Every character in a host name, as the publishing tool and the launcher read
// it: the tool's Python writes each host and its reading (the refusal, or the
// host a launcher requests), the launcher's parser reads the same host.
constexpr const char* kToolHostReadings = R"(
import sys
sys.path.insert(0, sys.argv[1])
from publishing.urls import host_to_ascii
points = [c for c in range(0xA0, 0x3400)] + list(range(0xA000, 0xAC00)) + \
    list(range(0x4E00, 0xA000, 101)) + list(range(0xF900, 0xFFFE)) + \
    list(range(0x10000, 0x30000, 7)) + list(range(0x2F800, 0x2FA20))
with open(sys.argv[2], "w", encoding="utf-8", errors="surrogatepass") as out:
    for c in points:
        if 0xD800 <= c < 0xE000:
            continue
        ch = chr(c)
        forms = ["a%sb.example" % ch, "%s.example" % ch, "%sa" % ch.upper(),
                 "".join("%%%02x" % b for b in ("x" + ch).encode()) + ".example"]
        try:
            forms.append("xn--" + ("a" + ch).encode("punycode").decode() + ".example")
        except UnicodeError:
            pass
        for host in forms:
            if "\n" in host or "\r" in host:
                continue
            fault, ascii = host_to_ascii(host)
            out.write("%s\t%s\n" % (host, fault if fault else "=" + ascii))
)";

// Runs the script once for all hosts and compares line by line afterwards, since a process per
// host would be far too slow. It needs a system Python and the tools folder of the source tree,
// which the script puts on its import path.
TEST(DistributionRules, TheToolReadsEveryHostAsTheLauncher) {
  zav_testkit::TempDir dir("zav-hosts");
  const std::string script = (dir.path() / "readings.py").string();
  const std::string readings = (dir.path() / "readings.txt").string();
  zav_testkit::write_text(script, kToolHostReadings);
  // The log is read when the command fails, so that a Python traceback appears in the test output.
  ASSERT_EQ(zav_testkit::run_command(
                {zav_testkit::system_python(), script, ZAV_SOURCE_DIR "/tools", readings},
                (dir.path() / "python.log").string()),
            0)
      << zav_testkit::read_text((dir.path() / "python.log").string());
  std::ifstream in(readings);
  std::string line;
  std::size_t hosts = 0;
  std::vector<std::string> differ;
  // One line is one host, which is why the script leaves out hosts with a line break in them.
  while (std::getline(in, line)) {
    // The last tab separates the two parts, so a tab inside the host would stay with the host.
    const auto tab = line.rfind('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string host = line.substr(0, tab);
    const std::string tool = line.substr(tab + 1);
    const auto url = zav_launcher::parse_url("https://" + host + "/");
    // Built in the script's format: "=" and the host on success, the bare refusal otherwise. The
    // mark keeps a host from being taken for a refusal with the same text.
    const std::string launcher = url ? "=" + url->host : url.error();
    ++hosts;
    // Differences are collected instead of asserted one by one, so a single run shows the whole
    // pattern.
    if (launcher != tool) differ.push_back(host + ": launcher " + launcher + ", tool " + tool);
  }
  // Keeps a nearly empty readings file from passing. The script goes through some 37,000
  // characters and writes at least four hosts for each, so a full run lies well above this floor.
  EXPECT_GT(hosts, 50000u);
  std::string shown;
  // The list stops at 40 entries to stay readable; the message still gives the full count.
  for (std::size_t i = 0; i < differ.size() && i < 40; ++i) shown += differ[i] + "\n";
  EXPECT_TRUE(differ.empty()) << differ.size() << " of " << hosts << " hosts differ:\n" << shown;
}

TEST(DistributionPub, WritesTheKeyBytesUnchanged) {
  zav_testkit::TempDir dir("zav-pub");
  Distribution distribution;
  // The cut at 80 falls inside the key line: 19 bytes of "untrusted comment: ", 30 of comment and
  // a line feed make 50, which leaves 30 of the key's 56. The write must still succeed, so the
  // bytes are copied without being parsed.
  distribution.public_key = key_text(kKeyLine, "with\ttabs and no final newline").substr(0, 80);
  const auto folder = dir.path() / "a" / "Brindlemoor";
  // Neither "a" nor the folder below it exists yet; the call has to make both.
  auto written = write_distribution_pub(folder, distribution);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, folder / "distribution.pub");
  EXPECT_EQ(zav_testkit::read_text(written->string()), distribution.public_key);
  // No temporary file may stay behind beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(folder / "distribution.tmp"));

  // A data folder that cannot be made (a file is in the way).
  zav_testkit::write_text((dir.path() / "file").string(), "x");
  const auto refused = write_distribution_pub(dir.path() / "file" / "Brindlemoor", distribution);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("settings directory: ")) << refused.error();
}

}  // namespace
}  // namespace zav_launcher_ui
