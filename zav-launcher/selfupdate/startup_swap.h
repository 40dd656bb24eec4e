#pragma once
// The start-up half of a launcher update: swap a staged launcher in, start it
// with the instance lock, wait for its readiness marker and put the previous
// launcher back when it does not come up. Runs before the window exists, on
// the main thread, once per start of the window process.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zav-launcher-platform/child_process.h"
#include "zav-launcher-platform/file.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/selfupdate/update_paths.h"

namespace zav_launcher {

struct LauncherNotice {
  struct Updated {
    std::uint64_t seq = 0;
    std::string version;
    friend bool operator==(const Updated&, const Updated&) = default;
  };
  struct RolledBack {
    bool retry = false;
    std::uint64_t seq = 0;
    std::string version;
    std::string reason;
    friend bool operator==(const RolledBack&, const RolledBack&) = default;
  };
  struct NotApplied {
    bool retry = false;
    std::uint64_t seq = 0;
    std::string version;
    std::string reason;
    friend bool operator==(const NotApplied&, const NotApplied&) = default;
  };
  std::variant<Updated, RolledBack, NotApplied> value;
  friend bool operator==(const LauncherNotice&, const LauncherNotice&) = default;
};

struct StartupUpdateOutcome {
  std::optional<std::uint64_t>
      confirm_seq;  // write this build's marker on the page's first "ready"
  std::optional<LauncherNotice> notice;
  bool exit = false;  // another launcher now runs in this one's place
};

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// The product's waits and the system calls a test may replace.
struct SwapOptions {
  std::chrono::milliseconds ready_deadline{90000};
  // How long a just-swapped launcher may run, holding the instance lock,
  // before its marker; longer than the predecessor's wait, so a living
  // predecessor's kill and its reason come first.
  std::chrono::milliseconds unconfirmed_bound{120000};
  std::chrono::milliseconds poll{100};
  std::function<zav_launcher_platform::SysResult<void>(const std::filesystem::path& existing,
                                                       const std::filesystem::path& link)>
      hard_link;  // empty: the system's link(2)
};

inline constexpr const char* kRolledBackVariable = "ZAV_LAUNCHER_ROLLED_BACK";
inline constexpr const char* kLockVariable = "ZAV_LAUNCHER_LOCK";

// Never fails: every problem becomes a notice, a kept file or nothing. A
// just-swapped launcher that returns `confirm_seq` ends itself after
// `unconfirmed_bound` unless write_healthy_marker confirms it first; its
// start was counted by count_launcher_trial. A record whose try was undone
// gives the failed build exactly one strike, whatever ended the start that
// undid it. `release_lock` closes this process's handle of the instance lock
// (without unlocking: the successor holds the same lock); it is called at
// most once, and only once the new launcher is ready: through a failed try
// and its rollback this process keeps the lock.
StartupUpdateOutcome apply_pending_launcher_update(const LauncherUpdatePaths& paths,
                                                   std::uint64_t build_seq,
                                                   const std::filesystem::path& store_path,
                                                   const EnvironmentPairs& environment,
                                                   const std::function<void()>& release_lock,
                                                   const SwapOptions& options = {});

// The first thing a window start does once it holds the instance lock, before
// anything else of this build can fail or hang: when the companion files show
// this build on trial, count the start in the pending record and bound the
// life of the process. At the third start without a marker the previous
// launcher is put back and started with the lock in this one's place (true:
// this process ends); the record stays for it, to mark this build bad.
bool count_launcher_trial(const LauncherUpdatePaths& paths, std::uint64_t build_seq,
                          const EnvironmentPairs& environment,
                          const std::function<void()>& release_lock,
                          const SwapOptions& options = {});

IoResult<void> install_new_launcher(const LauncherUpdatePaths& paths,
                                    const SwapOptions& options = {});
IoResult<void> put_old_back(const LauncherUpdatePaths& paths);
IoResult<void> restore_old_launcher(const LauncherUpdatePaths& paths,
                                    const SwapOptions& options = {});

// Starts the launcher without arguments, streams on the null device, the
// environment minus ZAV_LAUNCHER_ROLLED_BACK plus the pairs (and the rolled-back
// version when given). The descriptor named by ZAV_LAUNCHER_LOCK among the
// pairs is handed to the child under the same number, through this spawn only.
std::expected<zav_launcher_platform::ChildProcess, IoError> spawn_launcher(
    const std::filesystem::path& exe, const EnvironmentPairs& environment,
    const std::optional<std::string>& rolled_back_version);

std::expected<void, std::string> wait_until_healthy(const std::function<void()>& release_lock,
                                                    const LauncherUpdatePaths& paths,
                                                    std::uint64_t seq,
                                                    zav_launcher_platform::ChildProcess& child,
                                                    const SwapOptions& options = {});

}  // namespace zav_launcher
