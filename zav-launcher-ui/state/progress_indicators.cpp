/*
 * Turns byte counts into a whole percentage and decides when the taskbar and tooltip need a new
 * one, with the caller's `shown` as the only memory between calls.
 */
#include "zav-launcher-ui/state/progress_indicators.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "zav-launcher-ui/desktop/tray_menu.h"

namespace zav_launcher_ui {

std::optional<std::uint64_t> percent_of(std::uint64_t bytes, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  // In 64 bits the product would wrap once `done` passes about 1.8e17.
  __extension__ using Wide = unsigned __int128;
  const Wide done = std::min(bytes, total);
  return static_cast<std::uint64_t>(done * 100 / total);
}

std::optional<std::uint64_t> progress_percent(const nlohmann::json& progress) {
  if (!progress.is_object()) return std::nullopt;
  const auto bytes = progress.find("bytes");
  const auto total = progress.find("total_bytes");
  if (bytes == progress.end() || total == progress.end()) return std::nullopt;
  // A negative number, a fraction or a signed value built in code gives no percentage.
  if (!bytes->is_number_unsigned() || !total->is_number_unsigned()) return std::nullopt;
  return percent_of(bytes->get<std::uint64_t>(), total->get<std::uint64_t>());
}

std::string tray_tooltip(std::optional<std::uint64_t> percent) {
  if (!percent) return std::string(kTrayTooltip);
  return std::string(kTrayTooltip) + " - updating " + std::to_string(*percent) + "%";
}

std::optional<IndicatorUpdate> plan_indicator_update(ShownProgress& shown,
                                                     std::optional<std::uint64_t> percent,
                                                     bool window_hidden, bool tray_exists) {
  if (shown && *shown == percent) return std::nullopt;
  // Keeps the percentage as given, before the cap: 120 and then 130 count as a change, though both
  // updates carry 100.
  shown = percent;
  IndicatorUpdate update{.taskbar = !window_hidden, .tooltip = tray_exists, .percent = percent};
  if (update.percent) update.percent = std::min<std::uint64_t>(*update.percent, 100);
  return update;
}

}  // namespace zav_launcher_ui
