#include "zav-launcher/launch/launch_watch.h"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zav-launcher-platform/child_process.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher/core/result_object.h"
#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/launch/client_command.h"
#include "zav-launcher/meta/meta_cache.h"
#include "zav-launcher/state/own_entry.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/state_store.h"
#include "zav-portable/saturating.h"

namespace zav_launcher {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class SteadyWatchClock final : public WatchClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep(std::chrono::milliseconds period) override { std::this_thread::sleep_for(period); }
};

// The real client process behind the probe. Going out of scope lets go of it.
class ProcessProbe final : public ClientProbe {
 public:
  explicit ProcessProbe(zav_launcher_platform::ChildProcess process)
      : process_(std::move(process)) {}
  ~ProcessProbe() override { process_.detach(); }
  std::uint32_t id() const override { return process_.id(); }
  std::expected<std::optional<std::uint32_t>, std::error_code> try_wait() override {
    return process_.try_wait();
  }
  void end() override {
    (void)process_.kill();
    (void)process_.wait();
  }

 private:
  zav_launcher_platform::ChildProcess process_;
};

struct PollOutcome {
  StopReason stop = StopReason::kDeadline;
  std::optional<std::uint32_t> exit_code;
};

std::expected<PollOutcome, CoreError> poll_client(const WatchedLaunch& launch, ClientProbe& client,
                                                  WatchClock& clock, const RootFs& in,
                                                  const fs::path& trace_path) {
  const Clock::time_point deadline = zav_portable::deadline_after(clock.now(), launch.seconds);
  std::optional<Clock::time_point> present_at;
  while (true) {
    if (!present_at && read_trace(in, trace_path).login) present_at = clock.now();
    auto ended = client.try_wait();
    if (!ended)
      return std::unexpected(context_error(launch.executable, IoError::from(ended.error())));
    if (*ended) return PollOutcome{StopReason::kExited, *ended};
    const Clock::time_point now = clock.now();
    if (!present_at) {
      if (now >= deadline) return PollOutcome{StopReason::kDeadline, std::nullopt};
    } else if (std::chrono::duration_cast<std::chrono::seconds>(now - *present_at).count() >
               kAliveAfterSeconds) {
      return PollOutcome{StopReason::kAlive, std::nullopt};
    }
    clock.sleep(kWatchPollPeriod);
  }
}

// The quick check of the release's folder before an explicit start.
std::expected<void, CoreError> check_release_folder(const RootFs& in, const State& state,
                                                    std::string_view release_id,
                                                    const zav_release::Manifest& manifest) {
  const fs::path folder = version_dir(in.root(), release_id);
  const std::string which = state.active == release_id ? "active version " : "version ";
  auto diff = compare_tree(in, folder, manifest.files, /*full=*/false, manifest.entry);
  if (!diff) {
    // Another user's entry is named by the command with its own remedy;
    // anything else (a folder gone with a cut uninstall, one without its
    // owner's bits) repair puts back.
    if (is_permission_error(diff.error()) && another_users_entry(in, folder)) {
      return std::unexpected(path_io_error(folder, std::move(diff.error())));
    }
    return std::unexpected(core_error(
        ErrorClass::kVerification,
        which + std::string(release_id) +
            " cannot be checked: " + context_error(folder, diff.error()).message + "; run repair"));
  }
  if (diff->empty()) return {};
  // The client's own entry is named by the start's check of it, in its words.
  const auto names_entry = [&](const std::vector<std::string>& paths) {
    return std::ranges::find(paths, manifest.entry) != paths.end();
  };
  if (names_entry(diff->missing) || names_entry(diff->changed) || names_entry(diff->reparse)) {
    return {};
  }
  return std::unexpected(core_error(ErrorClass::kVerification,
                                    which + std::string(release_id) + " fails the quick check (" +
                                        format_tree_diff(*diff) + "); run repair"));
}

// The trace of an earlier start goes only as the file the client wrote; what
// else stands there stays and is named.
std::expected<void, CoreError> clear_trace(const RootFs& in, const fs::path& trace_path) {
  auto logs = in.open_dir(trace_path.parent_path());
  if (!logs) {
    return std::unexpected(
        client_folder_error(in, trace_path.parent_path(), std::move(logs.error())));
  }
  return clear_own_name(*logs, trace_path.filename(), trace_path, OwnMade::kFile, "phase trace");
}

}  // namespace

WatchClock& steady_watch_clock() {
  static SteadyWatchClock clock;
  return clock;
}

std::set<std::string> list_dir_names(const RootFs& in, const fs::path& folder) {
  auto dir = in.open_dir(folder);
  if (!dir) return {};
  std::vector<std::string> names = listed_names(*dir);
  return {names.begin(), names.end()};
}

std::expected<LaunchVerdict, CoreError> follow_launch(const RootFs& in, const WatchedLaunch& launch,
                                                      ClientProbe& client, WatchClock& clock) {
  const fs::path& root = in.root();
  const fs::path trace_path = trace_log_path(root, launch.release_id);
  auto polled = poll_client(launch, client, clock, in, trace_path);
  if (!polled) return std::unexpected(std::move(polled.error()));
  const bool still_running = polled->stop != StopReason::kExited;
  if (launch.mode == WatchMode::kExplicit && still_running) client.end();

  LaunchVerdict verdict = decide_verdict(polled->stop, launch.mode, read_trace(in, trace_path),
                                         polled->exit_code, launch.seconds, client.id());
  apply_new_error_files(verdict, launch.errors_before,
                        list_dir_names(in, root / "userdata" / "Errors"));

  // A client still running may be writing its folder; only a finished one is
  // compared (the explicit watch has ended it by now).
  if (launch.mode == WatchMode::kExplicit || !still_running) {
    const fs::path version_folder = version_dir(root, launch.release_id);
    auto diff = compare_tree(in, version_folder, launch.files, /*full=*/false, launch.entry);
    if (!diff) return std::unexpected(path_io_error(version_folder, std::move(diff.error())));
    if (!diff->empty()) {
      verdict.pass = false;
      verdict.inconclusive = false;
      verdict.reason =
          "the version tree changed while the client ran (" + format_tree_diff(*diff) + ")";
    }
  }
  append_log_line(
      in, "launch check " + launch.release_id + ": " + compact_json(launch_verdict_json(verdict)));
  return verdict;
}

void release_start_locks(StartLocks& locks) {
  if (locks.root.held()) release_root_lock(std::move(locks.root));
  if (locks.start.held()) release_root_lock(std::move(locks.start));
}

std::expected<LaunchVerdict, CoreError> watch_launch(
    const RootFs& in, const State& state, std::string_view release_id, std::uint64_t seconds,
    const zav_release::Manifest& manifest, WatchMode mode, StartLocks* locks, WatchClock& clock) {
  const fs::path& root = in.root();
  // An explicit check judges the release by its start: a folder that already
  // differs from its manifest (a file an antivirus took, a cut removal) is
  // refused before anything starts, and nothing is recorded.
  if (mode == WatchMode::kExplicit) {
    if (auto intact = check_release_folder(in, state, release_id, manifest); !intact) {
      return std::unexpected(std::move(intact.error()));
    }
  }
  if (auto prepared = prepare_client_start(in, state, release_id); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  WatchedLaunch launch;
  launch.release_id = std::string(release_id);
  launch.executable = release_file_path(version_dir(root, release_id), manifest.entry);
  launch.seconds = seconds;
  launch.mode = mode;
  launch.files = manifest.files;
  launch.entry = manifest.entry;
  launch.errors_before = list_dir_names(in, root / "userdata" / "Errors");

  const fs::path trace_path = trace_log_path(root, release_id);
  if (auto cleared = clear_trace(in, trace_path); !cleared) return std::unexpected(cleared.error());
  // The client can write its trace only where this user can create it: a
  // logs folder left to another user would fail a healthy release. Checked
  // before the start, so such a root judges no release.
  if (auto created = in.create_new(trace_path); !created) {
    if (created.error().code == std::errc::file_exists) {
      return std::unexpected(name_taken_error(in, trace_path, OwnMade::kFile, "phase trace",
                                              std::move(created.error())));
    }
    return std::unexpected(client_folder_error(in, trace_path, std::move(created.error())));
  }
  auto child = start_client(in, state, release_id, manifest);
  if (!child) return std::unexpected(std::move(child.error()));
  ProcessProbe client(std::move(*child));
  if (mode == WatchMode::kPassive && locks != nullptr) release_start_locks(*locks);
  return follow_launch(in, launch, client, clock);
}

std::expected<LaunchVerdict, CoreError> watch_release_launch(const RootFs& in, const State& state,
                                                             std::string_view release_id,
                                                             std::uint64_t seconds,
                                                             WatchClock& clock) {
  auto loaded = load_state(in);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const auto entry = state.versions.find(std::string(release_id));
  if (entry == state.versions.end()) {
    return std::unexpected(
        core_error(ErrorClass::kStateCorrupt, std::string(release_id) + " is not sealed"));
  }
  auto manifest = load_cached_manifest(in, loaded->key, release_id, entry->second.manifest_sha256);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return watch_launch(in, state, release_id, seconds, manifest->manifest, WatchMode::kExplicit,
                      nullptr, clock);
}

}  // namespace zav_launcher
