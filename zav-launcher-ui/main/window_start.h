#pragma once
// What a window start settles before anything else of this build runs: the
// values a predecessor handed over, the instance lock, and the trial count of
// a build that still has to prove itself. A new build that fails in reading
// its distribution, its settings or its crash reporting is then still judged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zav-launcher-platform/single_instance.h"

namespace zav_launcher_ui {

struct WindowClaim {
  std::optional<std::string> tray_value;  // ZAV_LAUNCHER_TRAY as handed over
  bool tray_mode = false;
  std::optional<std::filesystem::path> lock_path;  // none without a data folder
  std::optional<zav_launcher_platform::InstanceLock> lock;
  bool other_runs = false;  // another launcher holds the lock
  // This build was on its last trial: the previous launcher is back and runs
  // in its place, and this process ends.
  bool handed_back = false;
};

// Takes the hand-over values out of the environment (call before any thread
// starts), adopts the handed lock or takes it, and counts the trial of a
// build on trial. `arguments` are the process's after the program path.
WindowClaim claim_window_start(std::span<const std::string> arguments, std::uint64_t build_seq);

}  // namespace zav_launcher_ui
