#pragma once

#include <filesystem>
#include <system_error>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/unique_fd.h"

namespace zav_launcher_platform {

enum class LockMode { kShared, kExclusive };

// Why a lock could not be taken.
enum class LockFailure {
  kOpen,      // the lock file could not be opened or created
  kConflict,  // another holder (process or handle) has an incompatible lock
  kLock,      // the lock call failed otherwise
};
struct LockError {
  LockFailure kind;
  std::error_code error;
};

// A non-waiting whole-file lock held through its own open description of the
// lock file, so two handles of one process conflict as two processes do. The
// descriptor is close-on-exec; the system drops the lock when the holder dies.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_.valid(); }
  int native_handle() const { return fd_.get(); }
  // Whether the open that took this lock made the lock file.
  bool created() const { return created_; }
  // Makes the lock exclusive without waiting; an exclusive lock stays as it
  // is. A conversion that fails may have dropped the shared lock: only
  // release() is left to do then.
  bool try_make_exclusive();
  // Unlocks (a failure is ignored) and closes.
  void release();

  // Opens `path` for reading and writing, creating it when missing and never
  // truncating it, then locks it without waiting.
  static std::expected<FileLock, LockError> try_lock(const std::filesystem::path& path,
                                                     LockMode mode);
  // The same for the entry `name` of the open folder `dir`.
  static std::expected<FileLock, LockError> try_lock_at(int dir, const std::filesystem::path& name,
                                                        LockMode mode);

 private:
  FileLock(int fd, bool created) : fd_(fd), created_(created) {}
  UniqueFd fd_;
  bool created_ = false;
};

}  // namespace zav_launcher_platform
