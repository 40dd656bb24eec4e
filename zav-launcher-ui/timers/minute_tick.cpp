/*
 * Counts the tick, derives a plan from the new count, then starts the planned jobs; a hook that is
 * not set skips its step.
 */
#include "zav-launcher-ui/timers/minute_tick.h"

#include "zav-launcher-ui/actions/close_and_restart.h"

namespace zav_launcher_ui {

// Tick 1 can ask for the background update but not the launcher check; tick 15 asks for the check
// whatever the player's setting.
TickPlan plan_tick(std::uint64_t tick_count, bool background_updates, bool website_configured) {
  const bool fifteenth = tick_count % 15 == 0;
  return {.launcher_update_check = fifteenth,
          .background_update = background_updates && (tick_count == 1 || fifteenth),
          .feed_refresh = website_configured};
}

void handle_tick(LauncherState& state) {
  // Counted before planning: the first tick must be 1, as 0 would pass the modulo test as a
  // fifteenth tick.
  ++state.tick_count;
  const bool website = state.distribution && state.distribution->website_url.has_value();
  const TickPlan plan = plan_tick(state.tick_count, state.prefs.background_updates, website);
  if (plan.launcher_update_check && state.hooks.spawn_launcher_download) {
    state.hooks.spawn_launcher_download(state);
  }
  if (plan.background_update) start_background_update(state);
  if (state.hooks.restart_when_idle) state.hooks.restart_when_idle(state);
  if (plan.feed_refresh && state.hooks.start_feed_refresh) state.hooks.start_feed_refresh(state);
}

}  // namespace zav_launcher_ui
