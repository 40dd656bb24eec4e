#include "zav-launcher/state/root_lock.h"

#include <chrono>
#include <span>
#include <string>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/state/root_layout.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

// The lock on the launcher.lock of the open root `in`.
std::expected<RootLock, CoreError> lock_in(const RootFs& in, bool shared) {
  using zav_launcher_platform::LockFailure;
  using zav_launcher_platform::LockMode;
  const fs::path& root = in.root();
  const fs::path path = root / "launcher.lock";
  const CoreError held_elsewhere =
      core_error(ErrorClass::kLocked, "another zav-launcher holds launcher.lock");
  auto dir = in.open_dir(root);
  if (!dir) return std::unexpected(path_io_error(path, std::move(dir.error())));
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto lock = RootLock::acquire_at(dir->get(), "launcher.lock",
                                     {.mode = shared ? LockMode::kShared : LockMode::kExclusive});
    if (!lock) {
      if (lock.error().kind == LockFailure::kConflict) return std::unexpected(held_elsewhere);
      if (lock.error().error == std::errc::is_a_directory && attempt + 1 < 3) {
        // A folder at the lock's name guards nothing and is no one's: it goes
        // (never entering a link) and the file is made in its place.
        if (auto removed = in.remove(path); !removed) {
          return std::unexpected(core_error(
              ErrorClass::kOther, path_display(path) + " is a folder and cannot be removed (" +
                                      removed.error().display() + "); remove it and try again"));
        }
        continue;
      }
      return std::unexpected(path_io_error(path, IoError::from(lock.error().error)));
    }
    // An installation's removal deletes the file while it holds the lock; a
    // file opened just before that is locked in vain and no longer guards
    // the root. Only the file still at the name counts.
    if (zav_launcher_platform::is_same_entry_at(lock->native_handle(), dir->get(),
                                                "launcher.lock")) {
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
