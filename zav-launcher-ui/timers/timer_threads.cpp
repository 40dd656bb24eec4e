/*
 * Two loops that sleep first and then post to the window's loop, so the first event comes one full
 * period after the start. A failed post ends them.
 */
#include "zav-launcher-ui/timers/timer_threads.h"

#include <optional>
#include <string>
#include <thread>

namespace zav_launcher_ui {

void tick_thread(std::shared_ptr<EventProxy> proxy, std::chrono::milliseconds period) {
  do {
    std::this_thread::sleep_for(period);
  } while (proxy->post(user_events::Tick{}));
}

void game_watch_thread(std::shared_ptr<EventProxy> proxy, std::shared_ptr<SharedRoot> root,
                       RunningUnder running_under, std::chrono::milliseconds period) {
  for (;;) {
    std::this_thread::sleep_for(period);
    std::optional<std::string> copy;
    {
      std::lock_guard lock(root->lock);
      copy = root->root;
    }
    // With no root saved the probe is skipped and false is posted.
    const bool running = copy && running_under(std::filesystem::path(*copy) / "versions");
    if (!proxy->post(user_events::GameRunning{running})) return;
  }
}

}  // namespace zav_launcher_ui
