#pragma once
// One download of the website's feed document on a client of its own: nothing
// (connection, session, cookie) outlives the call. Blocks; run it on a thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zav-launcher-ui/feed/news_feed.h"

namespace zav_launcher_ui {

inline constexpr std::string_view kFeedUserAgent = "zav-launcher-ui/1";

// GET `launcher/feed.json` on the website, HTTPS and HTTP/1.1 only, 5 s for the
// whole exchange, no redirect followed, the body bounded while it is read;
// then `validate_feed` at the current time. With `ca_file` its certificates are
// the only trusted roots and no proxy is used.
std::expected<NewsFeed, std::string> fetch_feed(
    std::string_view website_url,
    const std::optional<std::filesystem::path>& ca_file = std::nullopt);

}  // namespace zav_launcher_ui
