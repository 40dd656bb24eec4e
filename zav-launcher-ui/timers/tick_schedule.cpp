/*
 * Works out from its arguments alone which jobs a tick starts, so the same count and settings give
 * the same plan.
 */
#include "zav-launcher-ui/timers/tick_schedule.h"

namespace zav_launcher_ui {

TickPlan plan_tick(std::uint64_t tick_count, bool background_updates, bool website_configured) {
  const bool fifteenth = tick_count % 15 == 0;
  return {.launcher_update_check = fifteenth,
          .background_update = background_updates && (tick_count == 1 || fifteenth),
          .feed_refresh = website_configured};
}

}  // namespace zav_launcher_ui
