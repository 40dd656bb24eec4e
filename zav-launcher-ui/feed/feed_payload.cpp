/*
 * Turns a kept feed into the JSON object the page reads. feed_payload picks the cards that are
 * current at the given time and has card_json and status_json shape the parts, so the stored feed
 * itself stays unchanged.
 */
#include "zav-launcher-ui/feed/feed_payload.h"

#include "zav-portable/json_value.h"

namespace zav_launcher_ui {

using zav_portable::or_null;

nlohmann::json card_json(const RawCard& card) {
  // Optional members go through or_null, so their keys are present even without a value and the
  // page can rely on a fixed shape.
  return {{"id", card.id},
          {"kind", std::string(card_kind_name(card.kind))},
          {"title", card.title},
          {"summary", card.summary},
          {"href", card.href},
          {"image", or_null(card.image)},
          {"published", or_null(card.published)},
          {"expires_unix", or_null(card.expires_unix)}};
}

nlohmann::json status_json(const FeedStatus& status) {
  return {{"available", status.available},
          {"up", status.up},
          {"players_online", or_null(status.players_online)}};
}

nlohmann::json feed_payload(const NewsFeed& feed, bool loading, bool last_known,
                            std::uint64_t now) {
  // Starts as an explicit array, so a feed without current cards gives [] and not null.
  nlohmann::json cards = nlohmann::json::array();
  for (const RawCard* card : current_cards(feed, now)) cards.push_back(card_json(*card));
  return {{"cards", std::move(cards)},
          {"status", status_json(feed.status)},
          {"last_known", last_known},
          {"loading", loading}};
}

}  // namespace zav_launcher_ui
