#pragma once
// The website's news feed document `launcher/feed.json`: read strictly,
// checked whole (a fault refuses everything), its links made absolute on the
// website. Pure: bytes, the website URL and the time come in as arguments.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher/net/url.h"

namespace zav_launcher_ui {

inline constexpr std::size_t kMaxFeedBytes = 65536;

enum class CardKind { update, special, event, news };

std::string_view card_kind_name(CardKind kind);

struct RawCard {
  std::string id;
  CardKind kind = CardKind::news;
  std::string title;
  std::string summary;
  std::string href;  // site-relative as read; absolute in a NewsFeed
  std::optional<std::string> image;
  std::optional<std::string> published;
  std::optional<std::uint64_t> expires_unix;

  bool operator==(const RawCard&) const = default;
};

struct FeedStatus {
  bool available = false;
  bool up = false;
  std::optional<std::uint64_t> players_online;

  bool operator==(const FeedStatus&) const = default;
};

struct NewsFeed {
  std::vector<RawCard> cards;
  FeedStatus status;

  bool operator==(const NewsFeed&) const = default;
};

// Checks a downloaded document; expired cards are left out.
std::expected<NewsFeed, std::string> validate_feed(std::string_view body,
                                                   std::string_view website_url, std::uint64_t now);

// A site-relative path of the feed resolved on the website, or the refusal.
std::expected<std::string, std::string> check_feed_path(const zav_launcher::Url& website,
                                                        std::string_view path);

// The cards without expiry or expiring after `now`, in order.
std::vector<const RawCard*> current_cards(const NewsFeed& feed, std::uint64_t now);

// The first current card whose id is `id`, byte for byte.
const RawCard* find_story(const NewsFeed& feed, std::string_view id, std::uint64_t now);

}  // namespace zav_launcher_ui
