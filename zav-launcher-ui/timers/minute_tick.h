#pragma once
// The minute tick: what it starts and its run on the loop. The restart check
// runs on every tick and is not part of the plan.

#include <cstdint>

#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

struct TickPlan {
  bool launcher_update_check = false;  // every 15th tick
  bool background_update = false;      // the first and every 15th tick, when the player allows it
  bool feed_refresh = false;           // every tick, when a website is configured
  friend bool operator==(const TickPlan&, const TickPlan&) = default;
};

// `tick_count` is the count after this tick (the first tick is 1).
TickPlan plan_tick(std::uint64_t tick_count, bool background_updates, bool website_configured);

// One minute tick: the launcher update check, the background update, the
// restart check and the news feed, as the tick count asks.
void handle_tick(LauncherState& state);

}  // namespace zav_launcher_ui
