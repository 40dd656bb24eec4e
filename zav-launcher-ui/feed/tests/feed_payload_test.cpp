/*
 * Checks the JSON that feed_payload builds from a NewsFeed, two flags and a time.
 */
#include "zav-launcher-ui/feed/feed_payload.h"

#include <gtest/gtest.h>

namespace zav_launcher_ui {
namespace {

TEST(FeedPayload, AbsentFieldsAreNullAndExpiredCardsAreLeftOut) {
  NewsFeed feed;
  feed.status = {true, false, std::nullopt};
  RawCard plain{"plain",      CardKind::event, "T",         "", "https://w.example/p",
                std::nullopt, std::nullopt,    std::nullopt};
  RawCard full{"full",
               CardKind::update,
               "T2",
               "S",
               "https://w.example/f",
               "https://w.example/i.png",
               "today",
               200};
  feed.cards = {plain, full};

  // Comparing the whole dump pins key names, key order and explicit nulls for absent values. Time
  // 199 is one second before the second card expires, so both cards appear.
  EXPECT_EQ(
      feed_payload(feed, true, false, 199).dump(),
      R"({"cards":[{"expires_unix":null,"href":"https://w.example/p","id":"plain","image":null,"kind":"event",)"
      R"("published":null,"summary":"","title":"T"},{"expires_unix":200,"href":"https://w.example/f","id":"full",)"
      R"("image":"https://w.example/i.png","kind":"update","published":"today","summary":"S","title":"T2"}],)"
      R"("last_known":false,"loading":true,"status":{"available":true,"players_online":null,"up":false}})");
  // At 200 the second card has reached its expiry and only the plain one is left. Both flags are
  // the reverse of the first call, so a swap of the two would show.
  auto later = feed_payload(feed, false, true, 200);
  ASSERT_EQ(later["cards"].size(), 1u);
  EXPECT_EQ(later["cards"][0]["id"], "plain");
  EXPECT_EQ(later["last_known"], true);
  EXPECT_EQ(later["loading"], false);
}

}  // namespace
}  // namespace zav_launcher_ui
