#pragma once
// The launcher's side of the news feed: when a fetch starts, the last feed
// that arrived whole, and the page's feed_loading / feed / feed_error events.

#include <expected>
#include <memory>
#include <string>

#include "zav-launcher-ui/feed/news_feed.h"
#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

// What one feed thread posts: the checked feed or the error text.
struct FeedOutcome {
  std::expected<NewsFeed, std::string> result;
};

// Starts a fetch unless one runs; without a website says so on the page.
void start_feed_refresh(LauncherState& state);

// The Feed event: keep a good feed, or mark the kept one as last known.
void apply_feed_result(LauncherState& state, const FeedOutcome& outcome);

// Sends one `feed` event of the cards current now.
void feed_event(LauncherState& state, bool loading, bool last_known, const NewsFeed& feed);

// The feed thread's body: one fetch, one post; a post to a loop that is gone is dropped.
void feed_thread(const std::shared_ptr<EventProxy>& proxy, const std::string& website_url);

}  // namespace zav_launcher_ui
