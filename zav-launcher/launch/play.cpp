// The play command: starts the active release's client, watching a first
// launch and recording its verdict.

#include "zav-launcher/launch/play.h"

#include <chrono>
#include <string>

#include "zav-launcher-platform/file_lock.h"
#include "zav-launcher-platform/process_probe.h"
#include "zav-launcher/core/stoppable_wait.h"
#include "zav-launcher/launch/client_command.h"
#include "zav-launcher/launch/launch_outcome.h"
#include "zav-launcher/launch/launch_watch.h"
#include "zav-launcher/meta/meta_cache.h"
#include "zav-launcher/state/housekeeping.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-launcher/state/state_store.h"

namespace zav_launcher {
namespace {

// How often a start waiting for the start lock looks again.
constexpr std::chrono::milliseconds kStartLockPoll{25};

// Everything play does once it holds `locks`, which it gives back as soon as
// the client no longer needs them.
std::expected<void, CoreError> play_holding(const RootFs& in, bool launch_check,
                                            std::uint64_t seconds, StartLocks& locks,
                                            ResultObject& result) {
  if (launch_check) sweep_leftovers(in);
  if (auto idle = refuse_while_game_runs(in); !idle) return idle;
  auto loaded = load_state(in);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto names = check_launcher_names(in); !names) return names;
  if (auto folders = check_player_folders(in); !folders) return folders;
  State& state = loaded->state;
  if (!state.active) {
    return std::unexpected(core_error(ErrorClass::kUsage, "no active version; run update"));
  }
  const std::string release = *state.active;
  result.put("release", release);

  const auto entry = state.versions.find(release);
  if (entry == state.versions.end() || entry->second.status == VersionStatus::kStaging) {
    return std::unexpected(core_error(ErrorClass::kStateCorrupt, release + " is not sealed"));
  }
  switch (entry->second.status) {
    case VersionStatus::kRepairing:
      return std::unexpected(core_error(ErrorClass::kStateCorrupt,
                                        release + " is being repaired; run repair to finish it"));
    case VersionStatus::kBad:
      // Damage the quick check cannot see (a file rewritten at its size)
      // fails a start as a bad release does: the full check finds and mends
      // it, and only then may the release be tried again.
      return std::unexpected(core_error(ErrorClass::kBadRelease,
                                        release + " failed its launch check; run repair --full, "
                                                  "then update --retry-bad to try it again"));
    default:
      break;
  }
  const bool good = entry->second.status == VersionStatus::kGood;
  auto manifest = load_cached_manifest(in, loaded->key, release, entry->second.manifest_sha256);
  if (!manifest) {
    // Repair (and update) fetch a lost or damaged copy again.
    CoreError error = std::move(manifest.error());
    error.message += "; run repair";
    return std::unexpected(std::move(error));
  }

  if (launch_check) {
    auto verdict = watch_launch(in, state, release, seconds, manifest->manifest,
                                WatchMode::kExplicit, nullptr);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    result.put("launch_check", launch_verdict_json(*verdict));
    if (auto recorded = record_launch_check(in, state, release, verdict->pass, verdict->reason);
        !recorded) {
      return recorded;
    }
    result.put("outcome", "launch-checked");
    release_start_locks(locks);
    return {};
  }

  if (good) {
    if (auto started = launch_client(in, state, release, manifest->manifest); !started) {
      return started;
    }
    release_start_locks(locks);
    result.put("outcome", "started");
    return {};
  }

  auto verdict =
      watch_launch(in, state, release, seconds, manifest->manifest, WatchMode::kPassive, &locks);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  result.put("launch_check", launch_verdict_json(*verdict));
  result.put("outcome", "started");
  if (verdict->pass) return record_passive_pass(in, release, verdict->reason, result);
  append_log_line(in, "passive launch check of " + release +
                          " did not pass (not recorded): " + verdict->reason);
  return {};
}

// The root's start lock, waited for up to `limit`: held only from a start's
// check for a running game until its client runs (or the start fails), which
// is short. A holder that keeps it longer (stopped, or stuck on its disk) is
// starting the game all the same, so this start is refused as one that comes
// while the game runs. A file system that cannot lock a folder gives none,
// and the start goes on as it would without one.
std::expected<RootLock, CoreError> lock_start(const RootFs& in, std::chrono::milliseconds limit) {
  auto dir = in.open_dir(in.root());
  if (!dir) return RootLock();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lock = RootLock::acquire_folder(
        dir->get(), {.mode = zav_launcher_platform::LockMode::kExclusive, .wait = false});
    if (lock) return std::move(*lock);
    if (lock.error().kind != zav_launcher_platform::LockFailure::kConflict) return RootLock();
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(core_error(ErrorClass::kLocked, std::string(kGameRunningText)));
    }
    (void)wait_unless_stopped(kStartLockPoll, {});
  }
}

}  // namespace

std::expected<void, CoreError> refuse_while_game_runs(const RootFs& in) {
  // Asked of the releases' folder this root holds, never of a path resolved
  // again. No folder, no release to run from.
  auto versions = in.open_dir(in.root() / "versions");
  if (!versions || !zav_launcher_platform::process_running_under(*versions)) return {};
  // The launcher window says the same while the game runs.
  return std::unexpected(core_error(ErrorClass::kLocked, std::string(kGameRunningText)));
}

std::expected<void, CoreError> play(const std::filesystem::path& root, bool launch_check,
                                    std::uint64_t seconds, ResultObject& result,
                                    std::chrono::milliseconds start_wait) {
  auto in = open_root_to_lock(root);
  if (!in) return std::unexpected(std::move(in.error()));
  return play(*in, launch_check, seconds, result, start_wait);
}

std::expected<void, CoreError> play(const RootFs& in, bool launch_check, std::uint64_t seconds,
                                    ResultObject& result, std::chrono::milliseconds start_wait) {
  // An explicit check may change the state and so excludes every other
  // command; a plain start only keeps exclusive commands out until the client
  // runs.
  StartLocks locks;
  auto locked = launch_check ? lock_open_root(in) : lock_open_root_shared(in);
  if (!locked) {
    if (auto named = name_another_users_entry(in, locked.error(), "play")) {
      return std::unexpected(std::move(*named));
    }
    return std::unexpected(std::move(locked.error()));
  }
  locks.root = std::move(*locked);
  if (!launch_check) {
    // Plain starts share the root lock: one waits here until another's
    // client runs, and its check for a running game then finds it.
    auto start = lock_start(in, start_wait);
    if (!start) {
      release_failed_root_lock(in, std::move(locks.root));
      return std::unexpected(std::move(start.error()));
    }
    locks.start = std::move(*start);
  }
  auto played = play_holding(in, launch_check, seconds, locks, result);
  // A refused folder keeps exactly the entries it held.
  if (!played && locks.root.held()) release_failed_root_lock(in, std::move(locks.root));
  return played;
}

}  // namespace zav_launcher
