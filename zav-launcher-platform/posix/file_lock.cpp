#include "zav-launcher-platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "zav-launcher-platform/basics.h"

namespace zav_launcher_platform {

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::move(other.fd_)), created_(std::exchange(other.created_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    created_ = std::exchange(other.created_, false);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

bool FileLock::try_make_exclusive() {
  if (!fd_.valid()) return false;
  int rc;
  do {
    rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void FileLock::release() {
  if (!fd_.valid()) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

std::expected<FileLock, LockError> FileLock::try_lock(const std::filesystem::path& path,
                                                      LockMode mode) {
  return try_lock_at(AT_FDCWD, path, mode);
}

std::expected<FileLock, LockError> FileLock::try_lock_at(int dir, const std::filesystem::path& name,
                                                         LockMode mode) {
  // Made here only when no entry has the name, so that the holder knows the
  // file is its own; one that is there is opened as it is.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  bool created = false;
  for (;;) {
    fd = ::openat(dir, name.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      created = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) break;
    fd = ::openat(dir, name.c_str(), kFlags);
    // Gone again in between: make it after all.
    if (fd >= 0 || (errno != EINTR && errno != ENOENT)) break;
  }
  if (fd < 0) {
    return std::unexpected(LockError{LockFailure::kOpen, last_error()});
  }
  FileLock lock(fd, created);
  // flock, not fcntl locks: fcntl locks belong to the process, so a second
  // handle of the same process would not conflict with the first.
  const int operation = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    lock.fd_.reset();
    const LockFailure kind = error == EWOULDBLOCK ? LockFailure::kConflict : LockFailure::kLock;
    return std::unexpected(LockError{kind, os_error(error)});
  }
  return lock;
}

}  // namespace zav_launcher_platform
