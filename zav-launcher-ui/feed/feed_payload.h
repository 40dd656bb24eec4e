#pragma once
// The page's view of a kept feed: the members of the `feed` event.

#include <cstdint>
#include <nlohmann/json.hpp>

#include "zav-launcher-ui/feed/news_feed.h"

namespace zav_launcher_ui {

nlohmann::json card_json(const RawCard& card);
nlohmann::json status_json(const FeedStatus& status);

// {"cards": the cards current at `now`, "status", "last_known", "loading"}.
nlohmann::json feed_payload(const NewsFeed& feed, bool loading, bool last_known, std::uint64_t now);

}  // namespace zav_launcher_ui
