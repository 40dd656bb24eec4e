/*
 * Turns the bytes of the website's feed document into a NewsFeed, or into one error text for the
 * whole document. validate_feed runs its stages from cheap to detailed: size, website URL, strict
 * JSON read into a RawFeed, document limits, then the cards in turn. The read_value overloads
 * drive the strict reader, and check_feed_path replaces site-relative links with absolute ones.
 * One expiry test serves both validation and the later queries, so a kept card can still drop out
 * as time passes. Nothing is stored between calls.
 */
#include "zav-launcher-ui/feed/news_feed.h"

#include <array>
#include <set>

#include "zav-portable/ascii.h"
#include "zav-portable/text.h"
#include "zav-release/json_record.h"

namespace zav_launcher_ui {

namespace {

using zav_release::ArrayForm;
using zav_release::json_field;
using zav_release::JsonField;
using zav_release::JsonReader;
using zav_release::Presence;
using zav_release::UndeclaredKeys;

constexpr std::size_t kMaxCards = 6;
constexpr std::size_t kMaxIdBytes = 48;
constexpr std::size_t kMaxTitleChars = 120;
constexpr std::size_t kMaxSummaryChars = 360;
constexpr std::size_t kMaxPublishedBytes = 64;
constexpr std::size_t kMaxPathBytes = 1024;

// Indexed by the numeric value of CardKind, so the order must match the enum: update is 0 and news
// is 3. read_value casts an index back to the enum, and card_kind_name goes the other way.
constexpr std::array<std::string_view, 4> kKindNames = {"update", "special", "event", "news"};

// The document as read, before the limits apply: cards may still be expired, repeated or hold
// unchecked paths.
struct RawFeed {
  std::uint32_t format = 0;
  std::vector<RawCard> cards;
  FeedStatus status;
};

}  // namespace

// Found by argument-dependent lookup from the record readers.
bool read_value(JsonReader& r, CardKind& kind) {
  std::string text;
  if (!r.read_string(text)) return false;
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == text) {
      kind = static_cast<CardKind>(i);
      return true;
    }
  }
  return r.fail("unknown card kind");
}
void write_value(zav_release::CanonicalWriter& w, CardKind kind) { w.value(card_kind_name(kind)); }

namespace {

// Fields not marked Optional must be present: a card without summary is refused, while an empty
// summary passes.
inline constexpr JsonField<RawCard> kCardFields[] = {
    json_field<&RawCard::id>("id"),
    json_field<&RawCard::kind>("kind"),
    json_field<&RawCard::title>("title"),
    json_field<&RawCard::summary>("summary"),
    json_field<&RawCard::href>("href"),
    json_field<&RawCard::image>("image", Presence::Optional),
    json_field<&RawCard::published>("published", Presence::Optional),
    json_field<&RawCard::expires_unix>("expires_unix", Presence::Optional),
};

inline constexpr JsonField<FeedStatus> kStatusFields[] = {
    json_field<&FeedStatus::available>("available"),
    json_field<&FeedStatus::up>("up"),
    json_field<&FeedStatus::players_online>("players_online", Presence::Optional),
};

}  // namespace

bool read_value(JsonReader& r, RawCard& card) {
  // An undeclared key or a card written as an array fails the read, and with it the whole feed.
  return zav_release::read_record(r, card, "struct RawCard", kCardFields, UndeclaredKeys::Refuse,
                                  ArrayForm::Refuse);
}
void write_value(zav_release::CanonicalWriter& w, const RawCard& card) {
  zav_release::write_record(w, card, kCardFields);
}
bool read_value(JsonReader& r, FeedStatus& s) {
  return zav_release::read_record(r, s, "struct FeedStatus", kStatusFields, UndeclaredKeys::Refuse,
                                  ArrayForm::Refuse);
}
void write_value(zav_release::CanonicalWriter& w, const FeedStatus& s) {
  zav_release::write_record(w, s, kStatusFields);
}

namespace {

inline constexpr JsonField<RawFeed> kFeedFields[] = {
    json_field<&RawFeed::format>("format"),
    json_field<&RawFeed::cards>("cards"),
    json_field<&RawFeed::status>("status"),
};

bool read_value(JsonReader& r, RawFeed& f) {
  return zav_release::read_record(r, f, "struct RawFeed", kFeedFields, UndeclaredKeys::Refuse,
                                  ArrayForm::Refuse);
}

// Accepts 1 to 48 bytes of a-z, 0-9, underscore and hyphen.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (char c : id) {
    const bool ok =
        zav_portable::is_ascii_lower(c) || zav_portable::is_ascii_digit(c) || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The comparison is strict: a card with expires_unix 200 is current at 199 and gone at 200.
// Without an expiry it stays current.
bool is_current(const RawCard& card, std::uint64_t now) {
  return !card.expires_unix || *card.expires_unix > now;
}

}  // namespace

std::string_view card_kind_name(CardKind kind) {
  // There is no range check, so kind must be one of the four enumerators.
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::expected<std::string, std::string> check_feed_path(const zav_launcher::Url& website,
                                                        std::string_view path) {
  // The empty test comes first because front() needs a character. Two leading slashes would name
  // another host, and some URL parsers read a backslash as a slash.
  if (path.empty() || path.front() != '/' || path.starts_with("//") ||
      path.find('\\') != std::string_view::npos || zav_portable::has_control_character(path) ||
      path.size() > kMaxPathBytes) {
    return std::unexpected("feed contains a nonlocal path");
  }
  auto resolved = zav_launcher::join_url(website, path);
  if (!resolved) return std::unexpected("feed contains an invalid path");
  // Checks the result and not just the input text. Credentials in the website URL itself carry
  // over into the joined link and are refused here.
  if (resolved->origin() != website.origin() || resolved->has_credentials()) {
    return std::unexpected("feed path leaves the configured website");
  }
  return resolved->serialize();
}

std::expected<NewsFeed, std::string> validate_feed(std::string_view body,
                                                   std::string_view website_url,
                                                   std::uint64_t now) {
  // Comes before any parsing, so the work below is bounded; exactly 65536 bytes still pass.
  if (body.size() > kMaxFeedBytes) return std::unexpected("website feed exceeds 64 KiB");
  auto website = zav_launcher::parse_url(website_url);
  if (!website) return std::unexpected("configured website URL is invalid");
  auto raw = zav_release::read_strict<RawFeed>(body);
  if (!raw) return std::unexpected("website feed JSON: " + raw.error().text());
  if (raw->format != 1 || raw->cards.size() > kMaxCards) {
    return std::unexpected("website feed format or card count is unsupported");
  }

  NewsFeed feed;
  feed.status = raw->status;
  std::set<std::string, std::less<>> seen;
  for (RawCard& card : raw->cards) {
    // The id is copied into the set because the card may be moved away below. Expired cards take
    // part too, so their ids count as used.
    if (!valid_id(card.id) || !seen.insert(card.id).second)
      return std::unexpected("website feed card is invalid");
    // Title and summary are measured in UTF-8 characters but published in bytes: a title of 120
    // three-byte characters passes at 360 bytes.
    if (card.title.empty() || zav_portable::utf8_characters(card.title) > kMaxTitleChars ||
        zav_portable::utf8_characters(card.summary) > kMaxSummaryChars ||
        (card.published && card.published->size() > kMaxPublishedBytes)) {
      return std::unexpected("website feed card is invalid");
    }
    // Paths are checked before expiry, so an expired card with a bad path still refuses the feed.
    auto href = check_feed_path(*website, card.href);
    if (!href) return std::unexpected(href.error());
    std::optional<std::string> image;
    if (card.image) {
      auto checked = check_feed_path(*website, *card.image);
      if (!checked) return std::unexpected(checked.error());
      image = std::move(*checked);
    }
    if (!is_current(card, now)) continue;
    card.href = std::move(*href);
    card.image = std::move(image);
    feed.cards.push_back(std::move(card));
  }
  return feed;
}

// The pointers refer into feed.cards and hold only while the feed lives and that vector is
// unchanged.
std::vector<const RawCard*> current_cards(const NewsFeed& feed, std::uint64_t now) {
  std::vector<const RawCard*> out;
  for (const RawCard& card : feed.cards) {
    if (is_current(card, now)) out.push_back(&card);
  }
  return out;
}

// In a feed from validate_feed the ids are unique, so the first match is the only one. The pointer
// has the same lifetime as those of current_cards.
const RawCard* find_story(const NewsFeed& feed, std::string_view id, std::uint64_t now) {
  for (const RawCard& card : feed.cards) {
    if (card.id == id && is_current(card, now)) return &card;
  }
  return nullptr;
}

}  // namespace zav_launcher_ui
