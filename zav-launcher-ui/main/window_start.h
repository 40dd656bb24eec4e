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
  bool tray_mode = false;
  std::optional<zav_launcher_platform::InstanceLock> lock;
  bool other_runs = false;  // another launcher holds the lock
  // This build was on its last trial: the previous launcher is back and runs
  // in its place, and this process ends.
  bool handed_back = false;
};

// Takes the hand-over values out of the environment (call before any thread
// starts), adopts the handed lock or takes it, and counts the trial of a
// build on trial. `arguments` are the process's after the program path; a
// start the window refuses for them claims nothing.
WindowClaim claim_window_start(std::span<const std::string> arguments, std::uint64_t build_seq);

}  // namespace zav_launcher_ui
