#include "zav-launcher/state/root_lock.h"

#include <chrono>
#include <span>
#include <string>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/state/own_entry.h"
#include "zav-launcher/state/root_layout.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

namespace platform = zav_launcher_platform;

constexpr std::string_view kLockName = "launcher.lock";

// Clears the way for the lock file when what stands at its name stopped the
// open (`failure`): an empty folder goes, and the user's own lock file
// without its owner's read and write bits gets them back, as userdata/ and
// logs/ get theirs. Anything else stays as it is and is refused, naming it:
// nothing the player may keep at that name is ever removed with what it holds,
// and a file with a second name (perhaps outside the root) never has its
// mode changed.
std::expected<void, CoreError> clear_lock_name(const platform::Folder& dir, const fs::path& path,
                                               const std::error_code& failure) {
  auto found = platform::node_status_at(dir.get(), kLockName);
  if (!found) return std::unexpected(path_io_error(path, IoError::from(failure)));
  if (found->type == fs::file_type::directory && found->owner == platform::effective_user()) {
    // Removed only while empty: the system refuses a folder with anything in it.
    auto removed = platform::remove_folder_at(dir.get(), kLockName);
    if (removed) return {};
    if (removed.error() != std::errc::directory_not_empty &&
        removed.error() != std::errc::file_exists) {
      return std::unexpected(path_io_error(path, IoError::from(removed.error())));
    }
  }
  if (auto own = check_own_name(dir, kLockName, path, OwnMade::kFile, "lock file"); !own) {
    return std::unexpected(std::move(own.error()));
  }
  IoError error = IoError::from(failure);
  if (is_permission_error(error) && (found->mode & 0600) != 0600) {
    if (platform::set_mode_at(dir.get(), kLockName, (found->mode & 07777) | 0600)) return {};
  }
  return std::unexpected(path_io_error(path, std::move(error)));
}

CoreError came_back_error(const fs::path& path) {
  return core_error(ErrorClass::kOther,
                    path_display(path) +
                        " came back each time the launcher cleared it for its lock file; stop the "
                        "program that makes it there, then try again");
}

// The lock on the launcher.lock of the open root `in`.
std::expected<RootLock, CoreError> lock_in(const RootFs& in, bool shared) {
  using platform::LockFailure;
  using platform::LockMode;
  const fs::path path = in.root() / kLockName;
  const CoreError held_elsewhere =
      core_error(ErrorClass::kLocked, "another zav-launcher holds launcher.lock");
  auto dir = in.open_dir(in.root());
  if (!dir) return std::unexpected(path_io_error(path, std::move(dir.error())));
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto lock = RootLock::acquire_at(dir->get(), kLockName,
                                     {.mode = shared ? LockMode::kShared : LockMode::kExclusive});
    if (!lock) {
      if (lock.error().kind == LockFailure::kConflict) return std::unexpected(held_elsewhere);
      if (lock.error().kind != LockFailure::kOpen) {
        return std::unexpected(path_io_error(path, IoError::from(lock.error().error)));
      }
      if (auto cleared = clear_lock_name(*dir, path, lock.error().error); !cleared) {
        return std::unexpected(std::move(cleared.error()));
      }
      // Cleared, yet something keeps coming back at the name.
      if (attempt + 1 == kAttempts) return std::unexpected(came_back_error(path));
      continue;
    }
    // A lock file with a second name is not the launcher's: that name may be
    // a file of the player's elsewhere.
    if (auto found = platform::node_status_at(dir->get(), kLockName); found && found->links > 1) {
      if (auto own = check_own_name(*dir, kLockName, path, OwnMade::kFile, "lock file"); !own) {
        return std::unexpected(std::move(own.error()));
      }
    }
    // An installation's removal deletes the file while it holds the lock; a
    // file opened just before that is locked in vain and no longer guards
    // the root. Only the file still at the name counts.
    if (platform::is_same_entry_at(lock->native_handle(), dir->get(), kLockName)) {
      return std::move(*lock);
    }
  }
  return std::unexpected(held_elsewhere);
}

// The lock and the root's handle it was taken through.
std::expected<LockedRoot, CoreError> lock_opened_root(const fs::path& root, bool shared) {
  auto in = open_root_to_lock(root);
  if (!in) return std::unexpected(std::move(in.error()));
  auto lock = lock_in(*in, shared);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return LockedRoot{std::move(*lock), std::move(*in)};
}

}  // namespace

std::expected<RootFs, CoreError> open_root_to_lock(const fs::path& root) {
  // The lock is taken in the root that was opened (not following a link in
  // its name), and checked against that same handle.
  auto in = RootFs::open(root);
  if (in) return std::move(*in);
  // A root that is itself a link is refused as the commands refuse it.
  if (auto itself = check_root_itself(root); !itself) return std::unexpected(itself.error());
  return std::unexpected(path_io_error(root / "launcher.lock", std::move(in.error())));
}

bool lock_name_holds_empty_folder(const RootFs& in) {
  auto dir = in.open_dir(in.root());
  if (!dir) return false;
  auto found = platform::node_status_at(dir->get(), kLockName);
  if (!found || found->type != fs::file_type::directory ||
      found->owner != platform::effective_user()) {
    return false;
  }
  auto opened = dir->open_folder(kLockName);
  if (!opened) return false;
  auto listed = opened->list(1);
  return listed && listed->empty();
}

std::expected<void, CoreError> check_lock_name(const RootFs& in) {
  auto dir = in.open_dir(in.root());
  if (!dir) return {};
  const fs::path path = in.root() / kLockName;
  // An empty folder of the user's own is what the lock clears.
  if (lock_name_holds_empty_folder(in)) return {};
  return check_own_name(*dir, kLockName, path, OwnMade::kFile, "lock file");
}

std::expected<RootLock, CoreError> acquire_root_lock(const fs::path& root, bool shared) {
  auto locked = lock_opened_root(root, shared);
  if (!locked) return std::unexpected(std::move(locked.error()));
  return std::move(locked->lock);
}

void release_root_lock(RootLock&& lock) {
  RootLock held = std::move(lock);
  held.release();
}

void release_failed_root_lock(const RootFs& in, RootLock&& lock) {
  RootLock held = std::move(lock);
  // No other holder can have the file while this one holds it exclusively;
  // one that opened it meanwhile finds, once it has the lock, that the file
  // is no longer at the name, and makes a new one.
  if (held.created() && held.try_make_exclusive()) {
    if (auto dir = in.open_dir(in.root());
        dir && zav_launcher_platform::is_same_entry_at(held.native_handle(), dir->get(),
                                                       "launcher.lock")) {
      (void)zav_launcher_platform::remove_file_at(dir->get(), "launcher.lock");
    }
  }
  held.release();
}

std::expected<LockedRoot, CoreError> lock_root(const fs::path& root) {
  auto locked = lock_opened_root(root, false);
  if (locked) fault_point("lock");
  return locked;
}

std::expected<RootLock, CoreError> lock_open_root(const RootFs& in) {
  auto lock = lock_in(in, false);
  if (lock) fault_point("lock");
  return lock;
}

std::expected<RootLock, CoreError> lock_open_root_shared(const RootFs& in) {
  return lock_in(in, true);
}

void append_log_line(const RootFs& in, std::string_view text, LogFolder folder) {
  // Reached from the root without following a link: a `logs` swapped for one
  // never takes the launcher's lines elsewhere.
  auto logs = in.open_dir(in.root() / "logs", folder == LogFolder::kCreate);
  if (!logs) return;
  auto file = zav_launcher_platform::File::open_append_at(logs->get(), "launcher.log");
  if (!file) return;
  std::string line = std::to_string(zav_launcher_platform::unix_now());
  line.append(" ").append(text).push_back('\n');
  // One write: O_APPEND places the whole line at the end.
  (void)file->write_some(std::as_bytes(std::span(line.data(), line.size())));
}

}  // namespace zav_launcher
