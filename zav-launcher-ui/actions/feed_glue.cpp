/*
 * Fetches the website's news on a detached thread and keeps the last good feed for the page.
 * start_feed_refresh runs on the loop and marks the fetch as in flight; the thread holds only a
 * proxy and the website's address and posts one outcome. apply_feed_result clears the mark and
 * either replaces the kept feed or flags it as last known.
 */
#include "zav-launcher-ui/actions/feed_glue.h"

#include "zav-launcher-ui/feed/feed_payload.h"
#include "zav-launcher-ui/feed/fetch_feed.h"
#include "zav-launcher-ui/state/page_events.h"

namespace zav_launcher_ui {

void feed_event(LauncherState& state, bool loading, bool last_known, const NewsFeed& feed) {
  emit_page_event(state, page_event("feed", feed_payload(feed, loading, last_known,
                                                         state.ports.clock->unix_seconds())));
}

void feed_thread(const std::shared_ptr<EventProxy>& proxy, const std::string& website_url) {
  auto outcome = std::make_shared<const FeedOutcome>(FeedOutcome{fetch_feed(website_url)});
  (void)proxy->post(user_events::Feed{std::move(outcome)});
}

void start_feed_refresh(LauncherState& state) {
  if (state.feed.in_flight) return;
  if (!state.distribution || !state.distribution->website_url) {
    emit_page_event(state,
                    page_event("feed_error",
                               {{"message", "Website news is not configured for this launcher."}}));
    return;
  }
  const std::string website = *state.distribution->website_url;
  std::shared_ptr<EventProxy> proxy = state.ports.proxy;
  // A thread that cannot start leaves nothing in flight, so the next refresh tries again.
  if (!state.ports.threads->run_detached([proxy, website] { feed_thread(proxy, website); })) {
    emit_page_event(state, page_event("feed_error",
                                      {{"message", "website feed: cannot start the feed thread"}}));
    return;
  }
  // Setting this after the start is early enough: even a fetch that ends at once only posts its
  // outcome.
  state.feed.in_flight = true;
  emit_page_event(state, page_event("feed_loading"));
  // Shows the kept cards again during the fetch, still marked as last known if they were.
  if (state.feed.last) feed_event(state, true, state.feed.last_known, *state.feed.last);
}

void apply_feed_result(LauncherState& state, const FeedOutcome& outcome) {
  state.feed.in_flight = false;
  if (!outcome.result) {
    state.feed.last_known = true;
    // The old cards are sent before the error, so a failed refresh does not take them away.
    if (state.feed.last) feed_event(state, false, true, *state.feed.last);
    emit_page_event(state, page_event("feed_error", {{"message", outcome.result.error()}}));
    return;
  }
  state.feed.last = std::make_shared<const NewsFeed>(*outcome.result);
  state.feed.last_known = false;
  feed_event(state, false, false, *state.feed.last);
}

}  // namespace zav_launcher_ui
