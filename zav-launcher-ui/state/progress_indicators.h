#pragma once
// The install or update percentage as the taskbar and the tray tooltip show it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace zav_launcher_ui {

// min(bytes, total) * 100 / total rounded down, exact for every 64-bit value;
// none for a total of 0.
std::optional<std::uint64_t> percent_of(std::uint64_t bytes, std::uint64_t total);

// The percentage of a parsed progress line: "bytes" and "total_bytes" must be
// non-negative integers and the total not 0.
std::optional<std::uint64_t> progress_percent(const nlohmann::json& progress);

// "Tarvenholt Launcher - updating 40%", or the bare name without a percentage.
std::string tray_tooltip(std::optional<std::uint64_t> percent);

// What the taskbar and tray show now: nothing applied yet (outer none), or the
// percentage last applied (inner none: no progress). Kept apart from "no
// progress" because the desktop keeps the launcher entry's progress after the
// window is hidden, so a re-shown window must always apply its state once.
using ShownProgress = std::optional<std::optional<std::uint64_t>>;

struct IndicatorUpdate {
  bool taskbar = false;  // set the taskbar progress to `percent`
  bool tooltip = false;  // set the tray tooltip for `percent`
  std::optional<std::uint64_t> percent;
  friend bool operator==(const IndicatorUpdate&, const IndicatorUpdate&) = default;
};

// Decides the indicators' change after an event and records it in `shown`;
// none when the percentage is what was last applied. A hidden window's
// taskbar is left alone.
std::optional<IndicatorUpdate> plan_indicator_update(ShownProgress& shown,
                                                     std::optional<std::uint64_t> percent,
                                                     bool window_hidden, bool tray_exists);

}  // namespace zav_launcher_ui
