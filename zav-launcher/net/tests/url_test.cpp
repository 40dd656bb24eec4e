#include "zav-launcher/net/url.h"

#include <gtest/gtest.h>

namespace zav_launcher {
namespace {

struct ParseCase {
  const char* input;
  const char* serialized;  // nullptr: the parse fails with `error`
  const char* error;
};

TEST(UrlTest, ParsesAndNormalisesAsBrowsersDo) {
  const ParseCase cases[] = {
      {"https://Releases.Example.COM/game/", "https://releases.example.com/game/", nullptr},
      {"HTTPS://example.com:443/x", "https://example.com/x", nullptr},
      {"http://example.com:80", "http://example.com/", nullptr},
      {"https://example.com:8443", "https://example.com:8443/", nullptr},
      {"  https://example.com/a b\t\n  ", "https://example.com/a%20b", nullptr},
      {"https://example.com/a/./b/../c", "https://example.com/a/c", nullptr},
      {"https://example.com/a/%2e%2E/c", "https://example.com/c", nullptr},
      {"https://example.com/a/..", "https://example.com/", nullptr},
      {"https://example.com\\a\\b", "https://example.com/a/b", nullptr},
      {"https:example.com/x", "https://example.com/x", nullptr},
      {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/", nullptr},
      {"https://example.com/?q=a b&x='#frag ment", "https://example.com/?q=a%20b&x=%27#frag%20ment",
       nullptr},
      {"https://bücher.example/", "https://xn--bcher-kva.example/", nullptr},
      {"https://EXAMPLE.com%2Eorg/", "https://example.com.org/", nullptr},
      {"http://0x7f.1/", "http://127.0.0.1/", nullptr},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/", nullptr},
      {"http://[2001:db8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", nullptr},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", nullptr},
      {"mailto:someone@example.com", "mailto:someone@example.com", nullptr},
      {"/relative/path", nullptr, "relative URL without a base"},
      {"", nullptr, "relative URL without a base"},
      {"https://", nullptr, "empty host"},
      {"https://:443/", nullptr, "empty host"},
      {"https://example.com:65536/", nullptr, "invalid port number"},
      {"https://example.com:12a/", nullptr, "invalid port number"},
      {"https://exa mple.com/", nullptr, "invalid domain character"},
      {"https://xn--a.example/", nullptr, "invalid international domain name"},
      {"https://exa<mple.com/", nullptr, "invalid domain character"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
      {"http://256.256.256.256/", nullptr, "invalid IPv4 address"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (c.serialized) {
      ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
      EXPECT_EQ(url->serialize(), c.serialized) << c.input;
    } else {
      ASSERT_FALSE(url.has_value()) << c.input << " gave " << url->serialize();
      EXPECT_EQ(url.error(), c.error) << c.input;
    }
  }
}

TEST(UrlTest, PartsAndOrigin) {
  auto url = parse_url("https://u:p@Example.com:8443/a/b?x=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->origin(), "https://example.com:8443");
  auto plain = parse_url("https://example.com");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_credentials());
  EXPECT_FALSE(plain->query.has_value());
  EXPECT_EQ(plain->origin(), "https://example.com");
}

TEST(UrlTest, JoinsReferencesAgainstABase) {
  auto base = parse_url("https://example.com/site/news/index.html?page=2#top");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"story/1", "https://example.com/site/news/story/1"},
      {"../download#crash-reports", "https://example.com/site/download#crash-reports"},
      {"/launcher/feed.json", "https://example.com/launcher/feed.json"},
      {"//cdn.example.org/x", "https://cdn.example.org/x"},
      {"?page=3", "https://example.com/site/news/index.html?page=3"},
      {"#bottom", "https://example.com/site/news/index.html?page=2#bottom"},
      {"", "https://example.com/site/news/index.html?page=2"},
      {"../../../../x", "https://example.com/x"},
      {"http://other.example/", "http://other.example/"},
      {"https:relative", "https://example.com/site/news/relative"},
      {"api/errors/v1/events", "https://example.com/site/news/api/errors/v1/events"},
  };
  for (const auto& [reference, expected] : cases) {
    auto joined = join_url(*base, reference);
    ASSERT_TRUE(joined) << reference << ": " << joined.error();
    EXPECT_EQ(joined->serialize(), expected) << reference;
  }
  auto root = parse_url("https://example.com/");
  ASSERT_TRUE(root);
  EXPECT_EQ(join_url(*root, "download#crash-reports")->serialize(),
            "https://example.com/download#crash-reports");
  EXPECT_FALSE(join_url(*root, "https://exa mple.com/").has_value());
}

TEST(UrlTest, SerialisingAgainGivesTheSameUrl) {
  for (const char* input : {"https://example.com/a%20b/%7e?x=%41#y", "http://[::1]:81/p/",
                            "https://xn--bcher-kva.example/"}) {
    auto once = parse_url(input);
    ASSERT_TRUE(once) << input;
    auto twice = parse_url(once->serialize());
    ASSERT_TRUE(twice) << input;
    EXPECT_EQ(twice->serialize(), once->serialize());
  }
}

// Every document's URL is its base URL with the final slash plus a relative
// name: a final backslash must not leave an empty segment behind it.
TEST(UrlTest, ABaseUrlEndsInOneSlash) {
  EXPECT_EQ(with_final_slash("https://h/a"), "https://h/a/");
  EXPECT_EQ(with_final_slash("https://h/a/"), "https://h/a/");
  EXPECT_EQ(with_final_slash("https://h:8443\\a\\"), "https://h:8443\\a/");
  const auto url = parse_url(with_final_slash("https://h:8443\\a\\") + "channels/live.json");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->serialize(), "https://h:8443/a/channels/live.json");
}

}  // namespace
}  // namespace zav_launcher
