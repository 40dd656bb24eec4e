/*
 * Checks how an installation's key, base URL, channel and client arguments are compared with those
 * of a distribution. The cases start from one matching set and vary it, so the expected text shows
 * which differences count. The order of the checks is pinned as well, because it decides which
 * message comes back: the key is compared before the URL is parsed, and development settings are
 * noticed before a missing distribution.
 */
#include "zav-launcher-ui/config/publisher_trust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zav-launcher-ui/config/tests/config_fixture.h"

namespace zav_launcher_ui {
namespace {

using zav_config_test::key_text;
using zav_config_test::kKeyLine;
using zav_config_test::kOtherKeyLine;

// The reference side of the comparisons. Its URL has no final slash while other tests pass one, so
// they also depend on both sides being normalized.
Distribution distribution() {
  return Distribution{"https://releases.example.com/game",
                      "live",
                      key_text(kKeyLine),
                      {"127.0.0.1", "1"},
                      std::nullopt};
}

TEST(PublisherTrust, ComparesKeyHostChannelAndArguments) {
  const std::string mismatch(kTrustMismatchText);
  struct Case {
    const char* name;
    std::string key_line;
    std::string base_url;
    std::string channel;
    std::vector<std::string> args;
    std::string expected;  // "" = trusted
  };
  // Host case, port 443 and a final slash normalize away, while path, channel and arguments are
  // compared exactly. RELEASES for releases therefore matches, but Game for game does not.
  const Case cases[] = {
      {"same", kKeyLine, "https://releases.example.com/game", "live", {"127.0.0.1", "1"}, ""},
      {"final slash",
       kKeyLine,
       "https://releases.example.com/game/",
       "live",
       {"127.0.0.1", "1"},
       ""},
      {"host case", kKeyLine, "https://RELEASES.Example.com/game/", "live", {"127.0.0.1", "1"}, ""},
      {"default port",
       kKeyLine,
       "https://releases.example.com:443/game",
       "live",
       {"127.0.0.1", "1"},
       ""},
      {"path case",
       kKeyLine,
       "https://releases.example.com/Game/",
       "live",
       {"127.0.0.1", "1"},
       mismatch},
      {"other host",
       kKeyLine,
       "https://cdn.example.com/game/",
       "live",
       {"127.0.0.1", "1"},
       mismatch},
      {"other key",
       kOtherKeyLine,
       "https://releases.example.com/game",
       "live",
       {"127.0.0.1", "1"},
       mismatch},
      {"channel case",
       kKeyLine,
       "https://releases.example.com/game",
       "Live",
       {"127.0.0.1", "1"},
       mismatch},
      {"argument order",
       kKeyLine,
       "https://releases.example.com/game",
       "live",
       {"1", "127.0.0.1"},
       mismatch},
      {"one argument more",
       kKeyLine,
       "https://releases.example.com/game",
       "live",
       {"127.0.0.1", "1", "x"},
       mismatch},
      {"no arguments", kKeyLine, "https://releases.example.com/game", "live", {}, mismatch},
      // A different key stops the check before the URL parser sees the bad URL.
      {"key first", kOtherKeyLine, "https://exa mple.com/", "live", {"127.0.0.1", "1"}, mismatch},
  };
  for (const Case& c : cases) {
    const auto result =
        check_publisher_trust(distribution(), c.key_line, c.base_url, c.channel, c.args);
    // error() may be read only from a failed result, so success is turned into the empty string
    // that the matching rows expect.
    EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.name;
  }
  // The URL of the last row again, now with the matching key: the check gets as far as parsing and
  // reports the URL itself instead of a mismatch. The space in the host makes it invalid.
  const auto bad_url = check_publisher_trust(distribution(), kKeyLine, "https://exa mple.com/",
                                             "live", std::vector<std::string>{"127.0.0.1", "1"});
  ASSERT_FALSE(bad_url);
  EXPECT_TRUE(bad_url.error().starts_with("publisher trust URL: ")) << bad_url.error();
}

TEST(PublisherTrust, KeyFilesDifferingInTheirCommentAreOneKey) {
  Distribution other_comment = distribution();
  // Only the comment differs, so comparing the key files as text would refuse this one; the key
  // has to be taken out of the text first.
  other_comment.public_key = key_text(kKeyLine, "minisign public key 0807060504030201");
  EXPECT_TRUE(check_publisher_trust(other_comment, kKeyLine, "https://releases.example.com/game/",
                                    "live", std::vector<std::string>{"127.0.0.1", "1"}));
  Distribution broken = distribution();
  // Text that holds no key gets its own error prefix, which tells a damaged distribution from one
  // with a different key.
  broken.public_key = "no key";
  const auto refused = check_publisher_trust(broken, kKeyLine, "https://releases.example.com/game/",
                                             "live", std::vector<std::string>{"127.0.0.1", "1"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("publisher trust key: ")) << refused.error();
}

TEST(PublisherTrust, NormalizedBaseUrl) {
  // Three changes at once: the host is lowercased, 443 is dropped as the https default and a slash
  // is appended. In the next check 8443 is not the default and stays.
  EXPECT_EQ(normalize_base_url("https://Releases.Example.COM:443/game").value(),
            "https://releases.example.com/game/");
  EXPECT_EQ(normalize_base_url("https://h.example:8443").value(), "https://h.example:8443/");
  EXPECT_TRUE(normalize_base_url("no url").error().starts_with("publisher trust URL: "));
}

TEST(InstallationTrust, DevelopmentSettingsAndMissingDistribution) {
  zav_launcher::State state;
  state.public_key = kKeyLine;
  state.base_url = "https://releases.example.com/game/";
  state.channel = "live";
  state.client_args = {"127.0.0.1", "1"};
  state.registry_key = "Software\\Brindlemoor\\Cindergate";
  EXPECT_TRUE(check_installation_trust(state, distribution()));
  EXPECT_EQ(check_installation_trust(state, std::nullopt).error(), kTrustMissingText);

  zav_launcher::State own_ca = state;
  own_ca.ca_cert = "/tmp/ca.pem";
  EXPECT_EQ(check_installation_trust(own_ca, distribution()).error(), kDevelopmentTrustText);
  // With a development setting and no distribution, the development text wins, so that check
  // cannot wait until a distribution has been found.
  EXPECT_EQ(check_installation_trust(own_ca, std::nullopt).error(), kDevelopmentTrustText);
  zav_launcher::State other_key = state;
  // The registry key alone is enough to count as a development setting; no ca_cert is set here.
  other_key.registry_key = "Software\\Brindlemoor\\Cindergate-dev";
  EXPECT_EQ(check_development_trust(other_key).error(), kDevelopmentTrustText);
  zav_launcher::State other_channel = state;
  other_channel.channel = "beta";
  EXPECT_EQ(check_installation_trust(other_channel, distribution()).error(), kTrustMismatchText);
}

}  // namespace
}  // namespace zav_launcher_ui
