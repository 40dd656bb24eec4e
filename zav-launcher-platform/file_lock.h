#pragma once
// The one file lock of the launcher: the root's launcher.lock, the window's
// single-instance lock and the registry hive's lock are all this type.

#include <expected>
#include <filesystem>
#include <system_error>

#include "zav-launcher-platform/unique_fd.h"

namespace zav_launcher_platform {

enum class LockMode { kShared, kExclusive };

// How a lock is taken.
struct LockRequest {
  LockMode mode = LockMode::kExclusive;
  // Wait until other holders are gone, else fail at once with kConflict.
  bool wait = false;
  // Make the lock file when it is missing (with these permissions, before the
  // umask); without it a missing file is a kOpen failure (ENOENT) and the file
  // is opened only for reading, which is all a lock needs.
  bool create = true;
  unsigned permissions = 0644;
};

// Why a lock could not be taken.
enum class LockFailure {
  kOpen,      // the lock file could not be opened or created, or is no regular file
  kConflict,  // another holder (process or handle) has an incompatible lock
  kLock,      // the lock call failed otherwise
};
struct LockError {
  LockFailure kind;
  std::error_code error;
};

// A whole-file lock held through its own open description of a regular lock
// file (never a link), so two handles of one process conflict as two
// processes do. The descriptor is close-on-exec; the system drops the lock
// when the holder dies.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closes the descriptor: the lock goes with the last descriptor of its open
  // file, so one handed over to a successor stays held by the successor.
  ~FileLock() = default;

  // False once a failed conversion may have dropped the lock.
  bool held() const { return fd_.valid() && locked_; }
  // The descriptor, as a successor that inherits it is told its number.
  int native_handle() const { return fd_.get(); }
  // Whether the open that took this lock made the lock file.
  bool created() const { return created_; }
  // Makes the lock exclusive without waiting; an exclusive lock stays as it
  // is. A conversion that fails may have dropped the shared lock: the lock
  // no longer counts as held, and only release() is left to do.
  bool try_make_exclusive();
  // Unlocks, for every descriptor of the open file (a failure is ignored), and
  // closes.
  void release();

  // Opens `path` without following a link, creating it when missing (as
  // `request` says) and never truncating it, then locks it.
  static std::expected<FileLock, LockError> acquire(const std::filesystem::path& path,
                                                    const LockRequest& request);
  // The same for the entry `name` of the open folder `dir`.
  static std::expected<FileLock, LockError> acquire_at(int dir, const std::filesystem::path& name,
                                                       const LockRequest& request);
  // Locks the open folder `dir` through a descriptor of its own, so that the
  // holder conflicts with every other handle of the folder; `create` and
  // `permissions` do not apply.
  static std::expected<FileLock, LockError> acquire_folder(int dir, const LockRequest& request);
  // Locks, without waiting, a descriptor the caller checked (one a predecessor
  // handed over) and owns it from then on, close-on-exec; on a failure the
  // descriptor stays the caller's. On the open file the predecessor locked
  // this succeeds only while no other open file holds the lock.
  static std::expected<FileLock, LockError> adopt(int fd, LockMode mode);

 private:
  FileLock(int fd, bool created) : fd_(fd), created_(created), locked_(true) {}
  UniqueFd fd_;
  bool created_ = false;
  bool locked_ = false;
};

}  // namespace zav_launcher_platform
