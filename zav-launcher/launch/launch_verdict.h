#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "zav-launcher/launch/phase_trace.h"

namespace zav_launcher {

// Frames an offline run must reach before a clean exit counts as a pass.
inline constexpr std::uint64_t kOfflineExitFrames = 30;

enum class WatchMode { kPassive, kExplicit };

// Why the watch stopped polling.
enum class StopReason { kExited, kDeadline, kAlive };

struct LaunchVerdict {
  bool pass = false;
  bool inconclusive = false;
  std::string path = "none";  // "none", "alive" or "offline-exit"
  std::uint64_t frames = 0;
  std::uint32_t pid = 0;
  std::optional<std::int32_t> exit_code;  // set only when the client ended by itself
  std::string reason;                     // empty when the verdict passed
  friend bool operator==(const LaunchVerdict&, const LaunchVerdict&) = default;
};

// {"exit_code","frames","inconclusive","pass","path","pid","reason"}.
nlohmann::json launch_verdict_json(const LaunchVerdict& verdict);

// "exit code: 1", or with the high bit set "exit code: 0xc0000005".
std::string exit_status_text(std::uint32_t exit_code);

// The verdict from how the watch stopped and the final trace (first match of
// the decision table).
LaunchVerdict decide_verdict(StopReason stop, WatchMode mode, const Trace& trace,
                             std::optional<std::uint32_t> exit_code, std::uint64_t seconds,
                             std::uint32_t pid);

// Entries that appeared in userdata/Errors while the client ran turn any
// verdict into a failure; path keeps its value.
void apply_new_error_files(LaunchVerdict& verdict, const std::set<std::string>& before,
                           const std::set<std::string>& after);

}  // namespace zav_launcher
