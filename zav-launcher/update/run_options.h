#pragma once

#include <cstdint>

namespace zav_launcher {

// The options of a command that transfers a release (update, install).
struct RunOptions {
  std::uint64_t seconds = 60;      // how long a launch check watches the client
  std::uint64_t progress_mb = 64;  // MiB between progress lines (0 acts as 1)
  std::uint64_t max_kbps = 0;      // KiB/s, 0 = unlimited
  bool launch_check = false;
  bool retry_bad = false;
};

}  // namespace zav_launcher
