/*
 * Checks which page events a website feed refresh produces and in which order. A refresh starts
 * through start_feed_refresh, which queues a job on the fake threads, and ends when
 * apply_feed_result takes the outcome. Most tests hand that outcome in directly, and one runs the
 * queued job and follows its post through the proxy. The in-flight flag and the last good feed,
 * both kept in the state, decide what the next refresh sends.
 */
#include "zav-launcher-ui/actions/feed_glue.h"

#include <gtest/gtest.h>

#include "testkit/cpp/launcher_harness.h"

namespace zav_launcher_ui {
namespace {

using zav_testkit::LauncherHarness;

NewsFeed feed_with(std::vector<RawCard> cards) {
  NewsFeed feed;
  feed.cards = std::move(cards);
  feed.status = {true, true, 3};
  return feed;
}

// The expiry is in unix seconds, on the same scale as now(); a card without one does not expire.
RawCard card(const std::string& id, std::optional<std::uint64_t> expires = std::nullopt) {
  return RawCard{id,           CardKind::news, "T",    "S", "https://w.example/" + id,
                 std::nullopt, std::nullopt,   expires};
}

class FeedGlue : public ::testing::Test {
 protected:
  FeedGlue() {
    h.with_distribution();
    h.state.distribution->website_url = "https://w.example/";
  }
  std::uint64_t now() { return h.state.ports.clock->unix_seconds(); }
  // The page events since the last call, as "type" or "feed(loading,last_known)".
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (const auto& e : h.page.events) {
      const std::string type = e.value("type", "");
      if (type == "feed") {
        out.push_back("feed(" + std::string(e["loading"] ? "loading" : "done") + "," +
                      std::string(e["last_known"] ? "last_known" : "fresh") + ")");
      } else {
        out.push_back(type);
      }
    }
    h.page.clear();
    return out;
  }
  // Ends a refresh without running its queued job, so a test picks the outcome itself and no
  // network is used.
  void result(std::expected<NewsFeed, std::string> r) {
    apply_feed_result(h.state, FeedOutcome{std::move(r)});
  }

  LauncherHarness h;
};

using Events = std::vector<std::string>;

TEST_F(FeedGlue, WithoutAWebsiteOnlyTheErrorIsSent) {
  h.state.distribution->website_url.reset();
  start_feed_refresh(h.state);
  // A missing website URL and a missing distribution are two separate cases, and both must give
  // the same message with no feed_loading before it.
  h.state.distribution.reset();
  start_feed_refresh(h.state);
  ASSERT_EQ(h.page.events.size(), 2u);
  for (const auto& e : h.page.events) {
    EXPECT_EQ(e,
              (nlohmann::json{{"type", "feed_error"},
                              {"message", "Website news is not configured for this launcher."}}));
  }
  EXPECT_TRUE(h.threads.jobs.empty());
  EXPECT_FALSE(h.state.feed.in_flight);
}

TEST_F(FeedGlue, TheSequencesOfSuccessAndFailure) {
  // The first refresh: only feed_loading; a second one while it runs: nothing.
  start_feed_refresh(h.state);
  start_feed_refresh(h.state);
  EXPECT_EQ(drain(), (Events{"feed_loading"}));
  EXPECT_EQ(h.threads.jobs.size(), 1u);

  // A failure with no earlier success: only the error.
  result(std::unexpected("website feed returned HTTP 503 Service Unavailable"));
  EXPECT_EQ(drain(), (Events{"feed_error"}));

  start_feed_refresh(h.state);
  EXPECT_EQ(drain(), (Events{"feed_loading"}));
  result(feed_with({card("a")}));
  EXPECT_EQ(drain(), (Events{"feed(done,fresh)"}));

  // After a success the kept feed is shown while loading.
  start_feed_refresh(h.state);
  EXPECT_EQ(drain(), (Events{"feed_loading", "feed(loading,fresh)"}));
  // A failure after a success: the kept feed as last known, then the error.
  result(std::unexpected("website feed: timeout"));
  EXPECT_EQ(drain(), (Events{"feed(done,last_known)", "feed_error"}));
  // The failure leaves the stored cards in place; only the last_known mark changes, and it stays
  // until the next success.
  EXPECT_EQ(h.state.feed.last->cards.at(0).id, "a");

  start_feed_refresh(h.state);
  EXPECT_EQ(drain(), (Events{"feed_loading", "feed(loading,last_known)"}));
  result(feed_with({card("b")}));
  EXPECT_EQ(drain(), (Events{"feed(done,fresh)"}));
  EXPECT_FALSE(h.state.feed.last_known);
  // Five refreshes were asked for, but the second came while the first was in flight, so only four
  // jobs exist.
  EXPECT_EQ(h.threads.jobs.size(), 4u);
}

TEST_F(FeedGlue, ACardThatExpiresBetweenTwoEventsIsGoneFromTheNextOne) {
  result(feed_with({card("soon", now() + 1), card("stays")}));
  EXPECT_EQ(h.page.events.back()["cards"].size(), 2u);
  // The clock now equals the card's expiry exactly, and that already counts as expired. The kept
  // feed is filtered again for each event: two cards in the first, one in the next.
  h.clock.system += std::chrono::seconds(1);
  start_feed_refresh(h.state);
  const auto& early = h.page.events.back();
  ASSERT_EQ(early["type"], "feed");
  ASSERT_EQ(early["cards"].size(), 1u);
  EXPECT_EQ(early["cards"][0]["id"], "stays");
}

TEST_F(FeedGlue, AThreadThatCannotStartLeavesNothingInFlight) {
  // A failed start must clear the in-flight flag, or each later refresh would be taken for a
  // duplicate and ignored. No feed_loading is sent either, so the page isn't left waiting.
  h.threads.fail = true;
  start_feed_refresh(h.state);
  EXPECT_FALSE(h.state.feed.in_flight);
  EXPECT_EQ(drain(), (Events{"feed_error"}));
  h.threads.fail = false;
  start_feed_refresh(h.state);
  EXPECT_TRUE(h.state.feed.in_flight);
  EXPECT_EQ(drain(), (Events{"feed_loading"}));
}

TEST_F(FeedGlue, TheThreadPostsItsOutcomeAndDropsAPostToAClosedLoop) {
  h.state.distribution->website_url = "not a url";
  start_feed_refresh(h.state);
  ASSERT_EQ(h.threads.jobs.size(), 1u);
  // Runs the job on the test's own thread. It only posts its outcome to the proxy; the state
  // changes later, when apply_feed_result is called with it.
  h.threads.jobs[0]();
  auto posted = h.proxy->events();
  ASSERT_EQ(posted.size(), 1u);
  const auto& feed = std::get<user_events::Feed>(posted[0]);
  ASSERT_FALSE(feed.outcome->result.has_value());
  EXPECT_EQ(feed.outcome->result.error(), "configured website URL is invalid");
  apply_feed_result(h.state, *feed.outcome);
  EXPECT_FALSE(h.state.feed.in_flight);

  h.proxy->close();
  feed_thread(h.proxy, "not a url");  // returns without a post
  // The list still holds the first post, so a size of 1 means that nothing was added after the
  // close.
  EXPECT_EQ(h.proxy->events().size(), 1u);
}

}  // namespace
}  // namespace zav_launcher_ui
