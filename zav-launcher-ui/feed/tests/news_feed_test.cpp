/*
 * Exercises validate_feed, the two card queries and check_feed_path without any network and at a
 * fixed time. Documents come from the builders card and feed_doc, which give valid input that a
 * test then alters. The refusal table makes its changes on a fresh document per case, so each
 * failure can be traced to its row. The limits test covers the accepting side of the same bounds.
 */
#include "zav-launcher-ui/feed/news_feed.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace zav_launcher_ui {
namespace {

using nlohmann::ordered_json;

// Passed in as an argument, so expiry results do not depend on the clock of the machine.
constexpr std::uint64_t kNow = 1'800'000'000;
// The port is not the https default, so it must show up in the absolute links.
constexpr const char* kSite = "https://news.example:8443/";

// Title and paths derive from the id: "first" gives the href /news/first. Neither published nor
// expires_unix is set, so a card is current until a test adds an expiry.
ordered_json card(const std::string& id) {
  return ordered_json{{"id", id},       {"kind", "news"},        {"title", "Title " + id},
                      {"summary", "s"}, {"href", "/news/" + id}, {"image", "/img/" + id + ".png"}};
}

ordered_json feed_doc(ordered_json cards) {
  return ordered_json{{"format", 1},
                      {"cards", std::move(cards)},
                      {"status", {{"available", true}, {"up", true}, {"players_online", 42}}}};
}

// Here n counts pieces, not bytes: a two-byte character repeated 121 times is 121 characters in
// 242 bytes, which tells character limits from byte limits.
std::string utf8_repeat(const std::string& piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(NewsFeed, AValidDocumentBecomesAbsoluteLinksAndDropsExpiredCards) {
  ordered_json cards = ordered_json::array();
  cards.push_back(card("expired"));
  cards.back()["expires_unix"] = kNow;  // equal to now: no longer current
  cards.push_back(card("later"));
  cards.back()["expires_unix"] = kNow + 1;
  cards.back()["kind"] = "special";
  cards.back()["published"] = nullptr;  // null is absent
  cards.push_back(card("dots"));
  // Covers dot segments, a space, a query and a fragment together: /a/./b/../c d becomes /a/c%20d,
  // and the rest is kept.
  cards.back()["href"] = "/a/./b/../c d?q=1#frag";
  cards.back().erase("image");
  cards.push_back(card("root"));
  cards.back()["href"] = "/";
  auto feed = validate_feed(feed_doc(cards).dump(), kSite, kNow);
  ASSERT_TRUE(feed.has_value()) << feed.error();

  // Four cards go in and the first is dropped, so "later" moves to index 0 and the others keep
  // their order.
  ASSERT_EQ(feed->cards.size(), 3u);
  EXPECT_EQ(feed->status, (FeedStatus{true, true, 42}));
  const RawCard& later = feed->cards[0];
  EXPECT_EQ(later.id, "later");
  EXPECT_EQ(later.kind, CardKind::special);
  EXPECT_EQ(later.href, "https://news.example:8443/news/later");
  EXPECT_EQ(later.image, "https://news.example:8443/img/later.png");
  EXPECT_EQ(later.published, std::nullopt);
  EXPECT_EQ(feed->cards[1].href, "https://news.example:8443/a/c%20d?q=1#frag");
  EXPECT_EQ(feed->cards[1].image, std::nullopt);
  EXPECT_EQ(feed->cards[2].href, "https://news.example:8443/");

  // Kept cards expire later without a new fetch.
  EXPECT_EQ(current_cards(*feed, kNow).size(), 3u);
  // One second on, "later" has reached its expiry, and the two cards without one remain.
  auto after = current_cards(*feed, kNow + 1);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]->id, "dots");
  EXPECT_NE(find_story(*feed, "later", kNow), nullptr);
  EXPECT_EQ(find_story(*feed, "later", kNow + 1), nullptr);
  EXPECT_EQ(find_story(*feed, "expired", kNow - 10), nullptr);  // dropped at the check
  EXPECT_EQ(find_story(*feed, "do", kNow), nullptr);            // whole id only
  // The result points into the feed itself and is not a copy.
  EXPECT_EQ(find_story(*feed, "dots", kNow), &feed->cards[1]);
}

TEST(NewsFeed, AnEmptyFeedWithoutPlayerCount) {
  // With players_online left out the count stays nullopt, which is distinct from zero players.
  auto feed = validate_feed(R"({"format":1,"cards":[],"status":{"available":false,"up":false}})",
                            kSite, kNow);
  ASSERT_TRUE(feed.has_value()) << feed.error();
  EXPECT_TRUE(feed->cards.empty());
  EXPECT_EQ(feed->status, (FeedStatus{false, false, std::nullopt}));
}

TEST(NewsFeed, SizeBoundIsExact) {
  const std::string doc = feed_doc(ordered_json::array({card("a")})).dump();
  // Trailing spaces are valid JSON whitespace, so the document reaches exactly 65536 bytes without
  // any change to its content.
  std::string exact = doc + std::string(kMaxFeedBytes - doc.size(), ' ');
  EXPECT_TRUE(validate_feed(exact, kSite, kNow).has_value());
  auto over =
      validate_feed(exact + " ", "not a url", kNow);  // size is checked before anything else
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "website feed exceeds 64 KiB");
}

struct RefusalCase {
  const char* name;
  std::function<void(ordered_json&)> change;  // applied to a valid two-card document
  std::string want;                           // exact text, or a prefix when it ends in ": "
};

TEST(NewsFeed, EveryRefusalRefusesTheWholeDocument) {
  const std::string json = "website feed JSON: ";
  const std::string count = "website feed format or card count is unsupported";
  const std::string invalid = "website feed card is invalid";
  const std::string nonlocal = "feed contains a nonlocal path";
  // Builds a change that sets one key of one card. The closure captures by value because it runs
  // later, when the helper's parameters are gone.
  auto set = [](const char* key, ordered_json v, int index = 0) {
    return [=](ordered_json& d) { d["cards"][index][key] = v; };
  };
  // Sizes sit one past the limit: the published case is 32 two-byte characters plus one byte, 65
  // bytes but only 33 characters, so only a byte count refuses it. The long path is a slash plus
  // 1024 bytes.
  const RefusalCase cases[] = {
      {"extra key in the feed", [](ordered_json& d) { d["extra"] = 1; }, json},
      {"extra key in a card", set("extra", 1), json},
      {"extra key in the status", [](ordered_json& d) { d["status"]["extra"] = 1; }, json},
      {"missing summary", [](ordered_json& d) { d["cards"][0].erase("summary"); }, json},
      {"null title", set("title", nullptr), json},
      {"kind in upper case", set("kind", "News"), json},
      {"unknown kind", set("kind", "story"), json},
      {"negative expiry", set("expires_unix", -1), json},
      {"missing status", [](ordered_json& d) { d.erase("status"); }, json},
      // Objects only: the values in key order are no feed, card or status.
      {"feed as an array",
       [](ordered_json& d) {
         d = ordered_json::array({d["format"], d["cards"], d["status"]});
       },
       json},
      {"card as an array",
       [](ordered_json& d) {
         // Eight values, one for each field of a card in order, so the array form is the only
         // thing wrong.
         d["cards"][0] = ordered_json::array({"first", "news", "Title first", "s", "/news/first",
                                              "/img/first.png", nullptr, nullptr});
       },
       json},
      {"status as an array",
       [](ordered_json& d) {
         d["status"] = ordered_json::array({true, true, 42});
       },
       json},
      {"format 2", [](ordered_json& d) { d["format"] = 2; }, count},
      {"seven cards",
       [](ordered_json& d) {
         // Adds c2 to c6 to the two existing cards, which makes seven, one over the limit.
         for (int i = 2; i < 7; ++i) d["cards"].push_back(card("c" + std::to_string(i)));
       },
       count},
      {"id of 49 bytes", set("id", std::string(49, 'a')), invalid},
      {"empty id", set("id", ""), invalid},
      {"upper-case id", set("id", "Aa"), invalid},
      {"id with a dot", set("id", "a.b"), invalid},
      {"non-ASCII id", set("id", "\xc3\xa9"), invalid},
      {"repeated id of an expired card",
       [](ordered_json& d) {
         // The first card has expired and would be left out, yet its id still blocks the second.
         d["cards"][0]["expires_unix"] = 1;
         d["cards"][1]["id"] = d["cards"][0]["id"];
       },
       invalid},
      {"empty title", set("title", ""), invalid},
      {"title of 121 characters", set("title", utf8_repeat("\xc3\xa9", 121)), invalid},
      {"summary of 361 characters", set("summary", std::string(361, 's')), invalid},
      {"published of 65 bytes", set("published", utf8_repeat("\xc3\xa9", 32) + "x"), invalid},
      {"relative path", set("href", "news/a"), nonlocal},
      {"empty path", set("href", ""), nonlocal},
      {"two leading slashes", set("href", "//evil.example/x"), nonlocal},
      {"full URL", set("href", "https://evil.example/x"), nonlocal},
      {"backslash", set("href", "/a\\b"), nonlocal},
      {"tab", set("href", "/a\tb"), nonlocal},
      {"line feed", set("href", "/a\nb"), nonlocal},
      {"DEL", set("href", "/a\x7f"), nonlocal},
      {"C1 control", set("href", "/a\xc2\x85"), nonlocal},
      {"1025 bytes", set("href", "/" + std::string(1024, 'p')), nonlocal},
      {"bad image path", set("image", "img.png", 1), nonlocal},
      {"bad path of an expired card",
       [](ordered_json& d) {
         // The first card is valid and this one would be dropped for its age, but its path still
         // refuses the feed.
         d["cards"][1]["expires_unix"] = 1;
         d["cards"][1]["href"] = "http://evil.example/";
       },
       nonlocal},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so changes do not pile up.
    ordered_json doc = feed_doc(ordered_json::array({card("first"), card("second")}));
    c.change(doc);
    auto got = validate_feed(doc.dump(), kSite, kNow);
    ASSERT_FALSE(got.has_value());
    // Text after the prefix comes from the JSON reader; it is not pinned here but must not be
    // empty.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
      EXPECT_GT(got.error().size(), c.want.size());
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(NewsFeed, LimitsAcceptTheirLastAllowedValue) {
  // The first id is exactly 48 bytes, and the second mixes letters, a digit, an underscore and a
  // hyphen.
  ordered_json doc = feed_doc(ordered_json::array({card(std::string(48, 'z')), card("a_b-9")}));
  doc["cards"][0]["title"] = utf8_repeat("\xe2\x82\xac", 120);  // 120 characters, 360 bytes
  doc["cards"][0]["summary"] = "";
  // 360 characters in 720 bytes, which a byte limit of 360 would refuse.
  doc["cards"][1]["summary"] = utf8_repeat("\xc3\xa9", 360);
  doc["cards"][1]["published"] = std::string(64, 'p');
  // The slash and 1023 more bytes make 1024, the longest accepted path.
  doc["cards"][1]["href"] = "/" + std::string(1023, 'p');
  auto feed = validate_feed(doc.dump(), kSite, kNow);
  ASSERT_TRUE(feed.has_value()) << feed.error();
  EXPECT_EQ(feed->cards.size(), 2u);
}

TEST(NewsFeed, TheWebsiteItselfMustBeAUsableOrigin) {
  const std::string doc = feed_doc(ordered_json::array({card("a")})).dump();
  // Without a scheme the text does not parse as a URL, although the document itself is valid.
  auto bad = validate_feed(doc, "news.example", kNow);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "configured website URL is invalid");

  // A link resolved on a website URL with credentials would carry them.
  auto creds = validate_feed(doc, "https://user:pw@news.example/", kNow);
  ASSERT_FALSE(creds.has_value());
  EXPECT_EQ(creds.error(), "feed path leaves the configured website");
}

TEST(CheckFeedPath, SameOriginWithDefaultPortAndNoDotSegments) {
  // Parsing lowers the case of the host, and 443 is the https default, so neither the capitals nor
  // the port appear in the links below.
  auto site = zav_launcher::parse_url("https://News.Example:443/");
  ASSERT_TRUE(site.has_value());
  // Dot segments above the root are dropped, so the path cannot climb out of the site.
  EXPECT_EQ(check_feed_path(*site, "/../../etc/x"), "https://news.example/etc/x");
  // Percent-encoded dots count as a dot segment too and are resolved in the same way.
  EXPECT_EQ(check_feed_path(*site, "/%2e%2e/x"), "https://news.example/x");
  // The angle brackets are escaped, while the question mark and equals sign keep their role in the
  // query.
  EXPECT_EQ(check_feed_path(*site, "/q?a=<b>"), "https://news.example/q?a=%3Cb%3E");
}

}  // namespace
}  // namespace zav_launcher_ui
