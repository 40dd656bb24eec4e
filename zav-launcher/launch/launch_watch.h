#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/launch/launch_verdict.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-launcher/state/state_document.h"
#include "zav-release/records.h"

namespace zav_launcher {

inline constexpr std::chrono::milliseconds kWatchPollPeriod{250};
// present-scene 1 must be seen for more than this many whole seconds.
inline constexpr std::int64_t kAliveAfterSeconds = 9;

// The watched client as the poll loop sees it.
class ClientProbe {
 public:
  virtual ~ClientProbe() = default;
  virtual std::uint32_t id() const = 0;
  // Without waiting: the exit code once ended, none while it runs.
  virtual std::expected<std::optional<std::uint32_t>, std::error_code> try_wait() = 0;
  // Ends the process and waits for it; failures are ignored.
  virtual void end() = 0;
};

// The watch's time source: a monotonic clock and a sleep.
class WatchClock {
 public:
  virtual ~WatchClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds period) = 0;
};

// std::chrono::steady_clock and a real sleep.
WatchClock& steady_watch_clock();

// The names directly inside the folder `folder` of the root `in` (invalid
// UTF-8 replaced); empty when the folder is missing, unreadable or reached
// through a link.
std::set<std::string> list_dir_names(const RootFs& in, const std::filesystem::path& folder);

// What the watch needs after the client has started, beside its root.
struct WatchedLaunch {
  std::string release_id;
  std::filesystem::path executable;
  std::uint64_t seconds = 60;
  WatchMode mode = WatchMode::kPassive;
  std::span<const zav_release::FileEntry> files;  // the release's manifest files
  std::string entry;                              // the manifest's entry: it must stay executable
  std::set<std::string> errors_before;            // userdata/Errors at the start
};

// Polls the client started in the root `in` until it exits, stays up past
// present-scene 1, or the deadline passes; then judges it, applies the
// Errors-folder and release-folder overrides and logs the verdict.
std::expected<LaunchVerdict, CoreError> follow_launch(const RootFs& in, const WatchedLaunch& launch,
                                                      ClientProbe& client, WatchClock& clock);

// What a plain start holds until its client runs: the root's shared lock,
// and the start lock, which makes its check for a running game and the start
// of the client one step that no second start enters.
struct StartLocks {
  RootLock root;
  RootLock start;
};
void release_start_locks(StartLocks& locks);

// Starts the client of a sealed release and watches it. A passive watch
// releases `locks` once the client runs and leaves the client running; an
// explicit watch ends a client still running when it stops.
std::expected<LaunchVerdict, CoreError> watch_launch(const RootFs& in, const State& state,
                                                     std::string_view release_id,
                                                     std::uint64_t seconds,
                                                     const zav_release::Manifest& manifest,
                                                     WatchMode mode, StartLocks* locks,
                                                     WatchClock& clock = steady_watch_clock());

// The update's explicit check of a release the state lists.
std::expected<LaunchVerdict, CoreError> watch_release_launch(
    const RootFs& in, const State& state, std::string_view release_id, std::uint64_t seconds,
    WatchClock& clock = steady_watch_clock());

}  // namespace zav_launcher
