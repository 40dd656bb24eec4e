#pragma once
// The window's two timers: the minute tick and the game watch. Each runs on a
// thread of its own, reaches the loop only through its proxy and ends once a
// post fails (the loop is gone); neither is ever joined.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "zav-launcher-ui/desktop/ports.h"
#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

// Posts Tick every `period`.
void tick_thread(std::shared_ptr<EventProxy> proxy,
                 std::chrono::milliseconds period = std::chrono::seconds(60));

// Whether a process runs from a folder.
using RunningUnder = std::function<bool(const std::filesystem::path& folder)>;

// Every `period`: whether a process runs from the saved root's versions
// folder, posted as GameRunning. The root is copied out under its lock and
// the lock let go before the probe.
void game_watch_thread(std::shared_ptr<EventProxy> proxy, std::shared_ptr<SharedRoot> root,
                       RunningUnder running_under,
                       std::chrono::milliseconds period = std::chrono::seconds(2));

}  // namespace zav_launcher_ui
