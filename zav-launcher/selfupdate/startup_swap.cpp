#include "zav-launcher/selfupdate/startup_swap.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/hard_link.h"
#include "zav-launcher-platform/process_end_timer.h"
#include "zav-launcher/fsx/block_copy.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/rename_retry.h"
#include "zav-launcher/launch/launch_verdict.h"
#include "zav-launcher/selfupdate/self_check.h"
#include "zav-launcher/selfupdate/store.h"
#include "zav-portable/saturating.h"
#include "zav-portable/text.h"

namespace zav_launcher {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zav_launcher_platform::File;

namespace {

constexpr std::chrono::milliseconds kSwapRenameBudget = 2000ms;
constexpr std::uint32_t kMaxAttempts = 3;
// The start of an unconfirmed build that puts the previous one back.
constexpr std::uint32_t kMaxTrials = 3;

bool entry_exists(const fs::path& path) { return zav_launcher_platform::entry_exists(path); }

// A swap rename survives a power loss only once the folder is flushed. A
// failed flush does not stop the swap: the rename has happened and every
// process sees it, and a power cut that undoes it leaves a state the next
// start resolves. Reporting the step as failed would hide that it took place.
void flush_swap_folder(const fs::path& renamed_to) {
  fs::path folder = renamed_to.parent_path();
  if (folder.empty()) folder = ".";
  (void)zav_launcher_platform::sync_directory(folder);
}

IoResult<void> swap_rename(const fs::path& from, const fs::path& to) {
  auto renamed = rename_with_retry(from, to, kSwapRenameBudget);
  if (!renamed) return renamed;
  flush_swap_folder(to);
  return {};
}

zav_launcher_platform::SysResult<void> make_link(const SwapOptions& options,
                                                 const fs::path& existing, const fs::path& link) {
  if (options.hard_link) return options.hard_link(existing, link);
  return zav_launcher_platform::hard_link(existing, link);
}

// Copies `source` (its mode bits included) to the temporary sibling of
// `target`, flushed, then renames it over `target`. `source` stays.
IoResult<void> copy_aside(const fs::path& source, const fs::path& target) {
  const fs::path temp = temp_sibling(target);
  auto in = File::open_read(source);
  if (!in) return std::unexpected(IoError::from(in.error()));
  auto mode = in->permissions();
  if (!mode) return std::unexpected(IoError::from(mode.error()));
  auto out = File::create_truncate(temp);
  if (!out) return std::unexpected(IoError::from(out.error()));
  auto fail = [&](IoError error) -> IoResult<void> {
    out->close();
    (void)remove_file_quietly(temp);
    return std::unexpected(std::move(error));
  };
  std::array<std::byte, 65536> buffer;
  auto copied = copy_blocks(*in, buffer, [&](std::span<const std::byte> block) -> IoResult<void> {
    if (auto w = out->write_all(block); !w) return std::unexpected(IoError::from(w.error()));
    return {};
  });
  if (!copied) return fail(std::move(copied.error().error));
  if (auto set = out->set_permissions(*mode); !set) return fail(IoError::from(set.error()));
  if (auto synced = out->sync(); !synced) return fail(IoError::from(synced.error()));
  if (auto closed = out->close(); !closed) {
    (void)remove_file_quietly(temp);
    return std::unexpected(IoError::from(closed.error()));
  }
  auto renamed = swap_rename(temp, target);
  if (!renamed) (void)remove_file_quietly(temp);
  return renamed;
}

// Calls the caller's release at most once.
class LockRelease {
 public:
  explicit LockRelease(const std::function<void()>& release) : release_(release) {}
  void operator()() {
    if (done_) return;
    done_ = true;
    if (release_) release_();
  }
  std::function<void()> as_function() {
    return [this] { (*this)(); };
  }

 private:
  const std::function<void()>& release_;
  bool done_ = false;
};

// The record of this build's swap, with the previous launcher kept and no
// marker yet: this start is the new build on trial.
bool on_trial(const LauncherUpdatePaths& paths, std::uint64_t build_seq,
              const std::optional<Pending>& record) {
  return record && record->seq == build_seq && entry_exists(paths.old) &&
         !entry_exists(healthy_marker_path(paths, build_seq));
}

// Whether two launcher files hold the same bytes: a second name or a copy
// of one launcher. A file that cannot be read counts as another launcher.
bool same_launcher(const fs::path& a, const fs::path& b) {
  const auto first = sha256_file_hex(a);
  const auto second = first ? sha256_file_hex(b) : first;
  return first && second && first->sha256 == second->sha256 && first->bytes == second->bytes;
}

// A record whose try has ended, once the staged build is gone: attempts
// begun, or the mark of a strike being saved.
bool undone_try(const Pending& record) { return record.attempts > 0 || record.trials > 0; }

// Gives a try that was swapped in and put back its one strike, then removes
// the record; true when the build is now bad. The record and the store cannot
// change together, so the record is marked first: `attempts` 0 and `trials`
// the strikes the store holds for the build once this one is in (after the
// list's trim, which may drop an older strike of the build). A start that
// finds the mark takes the strike as saved only when the store holds that
// many and the newest strike is the build's, so a kill at any point gives one
// strike, never none or two. A record whose build put the previous one back
// itself (its third start without a marker) counts its trials instead, and
// the build is bad.
bool settle_undone_try(const LauncherUpdatePaths& paths, const fs::path& store_path,
                       const Pending& record) {
  bool now_bad = false;
  if (record.attempts > 0 && record.trials >= kMaxTrials) {
    mark_bad(store_path, record.seq);
    now_bad = true;
  } else if (auto store = load_store(store_path); store) {
    const auto strikes = [&](const std::vector<std::uint64_t>& list) {
      return static_cast<std::uint32_t>(std::ranges::count(list, record.seq));
    };
    // The strike is in once the count is reached with the build's strike
    // newest: a full list whose oldest strike is the build's keeps its count.
    const bool strike_saved = strikes(store->strikes) >= record.trials && !store->strikes.empty() &&
                              store->strikes.back() == record.seq;
    if (record.attempts > 0) {
      Pending marked = record;
      marked.attempts = 0;
      marked.trials = strikes(strikes_with(*store, record.seq));
      (void)save_pending(paths.update_json, marked);
      now_bad = record_strike(store_path, record.seq);
    } else if (!strike_saved) {
      now_bad = record_strike(store_path, record.seq);
    } else {
      now_bad = std::ranges::find(store->bad, record.seq) != store->bad.end();
    }
  }
  (void)remove_file_quietly(paths.update_json);
  return now_bad;
}

StartupUpdateOutcome apply_step(const LauncherUpdatePaths& paths, std::uint64_t build_seq,
                                const fs::path& store_path, const EnvironmentPairs& environment,
                                const std::function<void()>& release_lock,
                                const SwapOptions& options);

}  // namespace

bool count_launcher_trial(const LauncherUpdatePaths& paths, std::uint64_t build_seq,
                          const EnvironmentPairs& environment,
                          const std::function<void()>& release_lock, const SwapOptions& options) {
  if (build_seq == 0) return false;
  auto bytes = read_file_capped(paths.update_json, kSelfUpdateFileCap);
  if (!bytes) return false;
  const std::optional<Pending> record = parse_pending(*bytes);
  if (!on_trial(paths, build_seq, record)) return false;
  // Judged by the starts it has had, not by the record's age: after a kill or
  // a power cut mid-swap the build may never have run at all.
  Pending counted = *record;
  counted.trials = zav_portable::saturating_add(record->trials, 1);
  const bool saved = save_pending(paths.update_json, counted).has_value();
  if (counted.trials >= kMaxTrials && restore_old_launcher(paths, options)) {
    // The record stays, its trials telling the previous launcher to mark this
    // build bad: the store's place comes from files this build has not read.
    if (!saved) (void)save_pending(paths.update_json, counted);
    if (auto child = spawn_launcher(paths.exe, environment, record->version); child)
      child->detach();
    if (release_lock) release_lock();
    return true;
  }
  // A launcher that hangs before its marker must not hold the instance lock
  // for good, whether or not its predecessor still waits to kill it.
  zav_launcher_platform::end_process_after(options.unconfirmed_bound);
  return false;
}

IoResult<void> put_old_back(const LauncherUpdatePaths& paths) {
  if (swap_rename(paths.old, paths.exe)) return {};
  // `old` stays where it is after a copy.
  return copy_aside(paths.old, paths.exe);
}

IoResult<void> install_new_launcher(const LauncherUpdatePaths& paths, const SwapOptions& options) {
  (void)remove_file_quietly(paths.old);
  auto linked = make_link(options, paths.exe, paths.old);
  if (linked) {
    fault_point("su-linked");
    auto renamed = swap_rename(paths.new_, paths.exe);
    if (!renamed) {
      (void)remove_file_quietly(paths.old);
      return renamed;
    }
    return {};
  }
  if (!zav_launcher_platform::link_needs_copy(linked.error()))
    return std::unexpected(IoError::from(linked.error()));
  // Without hard links the running launcher is copied aside rather than
  // renamed away: its path always holds a launcher, whatever ends this process.
  if (auto copied = copy_aside(paths.exe, paths.old); !copied) return copied;
  fault_point("su-renamed-old");
  if (auto renamed = rename_with_retry(paths.new_, paths.exe, 0ms); !renamed) {
    (void)remove_file_quietly(paths.old);
    return renamed;
  }
  flush_swap_folder(paths.exe);
  return {};
}

IoResult<void> restore_old_launcher(const LauncherUpdatePaths& paths, const SwapOptions& options) {
  (void)remove_file_quietly(paths.bad);
  if (entry_exists(paths.exe)) {
    if (!make_link(options, paths.exe, paths.bad)) {
      // Copied aside, not renamed away, so the path is never empty.
      if (auto copied = copy_aside(paths.exe, paths.bad); !copied) return copied;
    }
  }
  fault_point("su-restoring");
  auto back = put_old_back(paths);
  if (back) return {};
  if (!entry_exists(paths.exe)) (void)swap_rename(paths.bad, paths.exe);
  return back;
}

std::expected<zav_launcher_platform::ChildProcess, IoError> spawn_launcher(
    const fs::path& exe, const EnvironmentPairs& environment,
    const std::optional<std::string>& rolled_back_version) {
  zav_launcher_platform::ChildCommand command;
  command.executable = exe;
  command.environment[kRolledBackVariable] = std::nullopt;
  for (const auto& [name, value] : environment) {
    command.environment[name] = value;
    if (name == kLockVariable) {
      const auto fd = zav_portable::parse_digits(value, INT_MAX);
      if (fd && *fd >= 3) command.inherited_descriptor = static_cast<int>(*fd);
    }
  }
  if (rolled_back_version) command.environment[kRolledBackVariable] = *rolled_back_version;
  auto child = zav_launcher_platform::ChildProcess::spawn(command);
  if (!child) return std::unexpected(IoError::from(child.error()));
  return std::move(*child);
}

std::expected<void, std::string> wait_until_healthy(const std::function<void()>& release_lock,
                                                    const LauncherUpdatePaths& paths,
                                                    std::uint64_t seq,
                                                    zav_launcher_platform::ChildProcess& child,
                                                    const SwapOptions& options) {
  // The lock stays held here too until the new launcher is ready: the child
  // shares it, and a failed child's end must not free it while the rollback
  // still has to run.
  fault_point("su-spawned");
  auto ready = [&]() -> std::expected<void, std::string> {
    if (release_lock) release_lock();
    return {};
  };
  const fs::path marker = healthy_marker_path(paths, seq);
  using End = zav_launcher_platform::DeadlineWait::End;
  auto waited = zav_launcher_platform::wait_with_deadline(
      child, options.ready_deadline, options.poll, [&] { return entry_exists(marker); });
  if (!waited)
    return std::unexpected("the new launcher: " + IoError::from(waited.error()).display());
  if (waited->end == End::kReady) {
    child.detach();
    return ready();
  }
  if (waited->end == End::kExited) {
    // The marker may have been written just before the exit.
    if (entry_exists(marker)) return ready();
    // A kill names its signal: the code it maps to is a Windows status.
    const std::string status =
        waited->signal.empty() ? exit_status_text(waited->exit_code) : "signal: " + waited->signal;
    return std::unexpected("the new launcher exited (" + status + ") before it was ready");
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(options.ready_deadline).count();
  return std::unexpected("the new launcher was not ready within " + std::to_string(seconds) + " s");
}

StartupUpdateOutcome apply_pending_launcher_update(const LauncherUpdatePaths& paths,
                                                   std::uint64_t build_seq,
                                                   const fs::path& store_path,
                                                   const EnvironmentPairs& environment,
                                                   const std::function<void()>& release_lock,
                                                   const SwapOptions& options) {
  StartupUpdateOutcome outcome =
      apply_step(paths, build_seq, store_path, environment, release_lock, options);
  // Only a build that still has to confirm itself keeps a bound on its life.
  if (!outcome.confirm_seq) zav_launcher_platform::lift_process_end();
  return outcome;
}

namespace {

// The notice of a rollback the previous launcher made before starting this one.
std::optional<LauncherNotice> rolled_back_notice() {
  const char* rolled = std::getenv(kRolledBackVariable);
  if (rolled == nullptr || *rolled == '\0') return std::nullopt;
  const std::string_view value = rolled;
  if (!is_valid_utf8(value)) return std::nullopt;
  return LauncherNotice{LauncherNotice::RolledBack{
      false, 0, std::string(zav_portable::first_utf8_characters(value, 40)),
      "it did not open on this PC"}};
}

void remove_swap_temporaries(const LauncherUpdatePaths& paths, const fs::path& store_path) {
  (void)remove_file_quietly(paths.bad);
  (void)remove_file_quietly(paths.new_part);
  // Temporaries a killed copy or save left beside the executable, under both
  // spellings (earlier launchers used the plain one); no other process writes
  // them while this one holds the instance lock.
  for (const fs::path& kept : {paths.update_json, paths.exe, paths.old, paths.bad}) {
    (void)remove_file_quietly(temp_sibling(kept));
    (void)remove_file_quietly(path_with_suffix(kept, kLegacyTempSuffix));
  }
  // The store's own temporary is left to its next save, which takes it over:
  // any launcher may be writing it. Only the earlier spelling is surely dead.
  (void)remove_file_quietly(path_with_suffix(store_path, kLegacyTempSuffix));
}

// What a launcher left at `old` means for this start; true when the start is
// settled by it (this is the new launcher of a swap, or `old` belongs to a
// swap this build is not the one to judge, or nothing is pending).
bool settle_old_launcher(const LauncherUpdatePaths& paths, std::uint64_t build_seq,
                         const std::optional<Pending>& record, const SwapOptions& options,
                         StartupUpdateOutcome& outcome) {
  if (entry_exists(paths.old)) {
    if (record && record->seq == build_seq) {
      // The new launcher of a swap.
      const fs::path marker = healthy_marker_path(paths, build_seq);
      if (entry_exists(marker)) {
        if (!remove_file_quietly(paths.old)) return true;
        (void)remove_file_quietly(paths.update_json);
        (void)remove_file_quietly(marker);
        return true;
      }
      // Its start was counted as a trial at the entry, before anything of
      // this build that could fail.
      zav_launcher_platform::end_process_after(options.unconfirmed_bound);
      outcome.confirm_seq = build_seq;
      if (!outcome.notice)
        outcome.notice = LauncherNotice{LauncherNotice::Updated{build_seq, record->version}};
      return true;
    }
    // A previous swap's leftover, unless the record names a swap to another
    // build that was tried and `old` is not this launcher under a second name
    // or as a copy: `old` is then the launcher that swap's rollback puts back,
    // and this build (whatever number it gave when it was checked) is not the
    // one to judge it.
    if (record && record->attempts > 0 && !same_launcher(paths.exe, paths.old)) return true;
    if (!remove_file_quietly(paths.old)) return true;
    (void)remove_file_quietly(healthy_marker_path(paths, build_seq));
  }
  if (!record) {
    (void)remove_file_quietly(paths.new_);
    return true;
  }
  return false;
}

// Swaps the staged build in and starts it; when it does not become healthy,
// the previous launcher is put back and the try counted.
void swap_and_start(const LauncherUpdatePaths& paths, const fs::path& store_path,
                    const Pending& attempt, const EnvironmentPairs& environment,
                    LockRelease& release, const SwapOptions& options,
                    StartupUpdateOutcome& outcome) {
  if (auto installed = install_new_launcher(paths, options); !installed) {
    outcome.notice = LauncherNotice{LauncherNotice::NotApplied{
        true, attempt.seq, attempt.version,
        "the launcher file is in use (" + installed.error().display() + ")"}};
    return;
  }
  fault_point("su-swapped");

  std::string failure;
  if (auto child = spawn_launcher(paths.exe, environment, std::nullopt); !child) {
    failure = "start the new launcher: " + child.error().display();
  } else {
    auto healthy = wait_until_healthy(release.as_function(), paths, attempt.seq, *child, options);
    if (healthy) {
      outcome.exit = true;
      return;
    }
    failure = std::move(healthy.error());
  }

  if (!restore_old_launcher(paths, options)) {
    outcome.exit = true;
    return;
  }
  const bool now_bad = settle_undone_try(paths, store_path, attempt);
  (void)remove_file_quietly(healthy_marker_path(paths, attempt.seq));
  outcome.notice =
      LauncherNotice{LauncherNotice::RolledBack{!now_bad, attempt.seq, attempt.version, failure}};
}

StartupUpdateOutcome apply_step(const LauncherUpdatePaths& paths, std::uint64_t build_seq,
                                const fs::path& store_path, const EnvironmentPairs& environment,
                                const std::function<void()>& release_lock,
                                const SwapOptions& options) {
  StartupUpdateOutcome outcome;
  if (build_seq == 0) return outcome;
  LockRelease release(release_lock);
  outcome.notice = rolled_back_notice();

  std::optional<Pending> record;
  if (auto bytes = read_file_capped(paths.update_json, kSelfUpdateFileCap); bytes) {
    record = parse_pending(*bytes);
  } else if (!bytes.error().is_not_found()) {
    return outcome;
  }
  remove_swap_temporaries(paths, store_path);
  if (settle_old_launcher(paths, build_seq, record, options, outcome)) return outcome;

  Pending pending = *record;
  auto discard = [&] {
    (void)remove_file_quietly(paths.update_json);
    (void)remove_file_quietly(paths.new_);
    return outcome;
  };
  if (pending.seq <= build_seq) return discard();
  if (auto store = load_store(store_path);
      store && std::ranges::find(store->bad, pending.seq) != store->bad.end()) {
    return discard();
  }
  // The staged build is gone while the record counts a try: it was swapped in
  // and put back, and the start that put it back ended before the record went.
  if (undone_try(pending) && !entry_exists(paths.new_)) {
    (void)settle_undone_try(paths, store_path, pending);
    (void)remove_file_quietly(paths.new_);
    return outcome;
  }
  auto digest = sha256_file_hex(paths.new_);
  if (!digest || digest->sha256 != pending.sha256 || digest->bytes != pending.size)
    return discard();

  if (pending.attempts >= kMaxAttempts) {
    mark_bad(store_path, pending.seq);
    remove_staged(paths);
    outcome.notice = LauncherNotice{LauncherNotice::NotApplied{
        false, pending.seq, pending.version,
        "it could not be put in place in " + std::to_string(kMaxAttempts) + " tries"}};
    return outcome;
  }
  Pending attempt = pending;
  attempt.attempts = zav_portable::saturating_add(pending.attempts, 1);
  if (!save_pending(paths.update_json, attempt)) return outcome;
  (void)remove_file_quietly(healthy_marker_path(paths, pending.seq));
  fault_point("su-attempt");
  swap_and_start(paths, store_path, attempt, environment, release, options, outcome);
  return outcome;
}

}  // namespace

}  // namespace zav_launcher
