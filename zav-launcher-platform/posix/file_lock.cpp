#include "zav-launcher-platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/posix/repeat_interrupted.h"
#include "zav-launcher-platform/sys_result.h"

namespace zav_launcher_platform {

namespace {

// flock, not fcntl locks: fcntl locks belong to the process, so a second
// handle of the same process would not conflict with the first.
int lock_operation(LockMode mode, bool wait) {
  return (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
}

LockError lock_call_error(int error) {
  return {error == EWOULDBLOCK ? LockFailure::kConflict : LockFailure::kLock, os_error(error)};
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::move(other.fd_)),
      created_(std::exchange(other.created_, false)),
      locked_(std::exchange(other.locked_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    created_ = std::exchange(other.created_, false);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

bool FileLock::try_make_exclusive() {
  if (!fd_.valid()) return false;
  // flock converts by dropping the old lock first, so a refused conversion
  // leaves none.
  locked_ = repeat_interrupted([&] { return ::flock(fd_.get(), LOCK_EX | LOCK_NB); }) == 0;
  return locked_;
}

void FileLock::release() {
  if (!fd_.valid()) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
  created_ = false;
  locked_ = false;
}

std::expected<FileLock, LockError> FileLock::acquire(const std::filesystem::path& path,
                                                     const LockRequest& request) {
  return acquire_at(AT_FDCWD, path, request);
}

std::expected<FileLock, LockError> FileLock::acquire_at(int dir, const std::filesystem::path& name,
                                                        const LockRequest& request) {
  // Made here only when no entry has the name, so that the holder knows the
  // file is its own; one that is there is opened as it is. Never blocking on
  // a FIFO planted at the name.
  const int flags = (request.create ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = -1;
  bool created = false;
  for (;;) {
    if (request.create) {
      fd = repeat_interrupted([&] {
        return ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, request.permissions);
      });
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST) break;
    }
    fd = repeat_interrupted([&] { return ::openat(dir, name.c_str(), flags); });
    // Gone again in between: make it after all.
    if (fd >= 0 || !request.create || errno != ENOENT) break;
  }
  if (fd < 0) return std::unexpected(LockError{LockFailure::kOpen, last_error()});
  FileLock lock(fd, created);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(LockError{LockFailure::kOpen, last_error()});
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(
        LockError{LockFailure::kOpen, make_error_code(FileErrc::kNotRegularFile)});
  }
  const int operation = lock_operation(request.mode, request.wait);
  if (repeat_interrupted([&] { return ::flock(fd, operation); }) != 0) {
    const int error = errno;
    lock.fd_.reset();
    return std::unexpected(lock_call_error(error));
  }
  return lock;
}

std::expected<FileLock, LockError> FileLock::acquire_folder(int dir, const LockRequest& request) {
  const int fd =
      repeat_interrupted([&] { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(LockError{LockFailure::kOpen, last_error()});
  FileLock lock(fd, false);
  const int operation = lock_operation(request.mode, request.wait);
  if (repeat_interrupted([&] { return ::flock(fd, operation); }) != 0) {
    return std::unexpected(lock_call_error(errno));
  }
  return lock;
}

std::expected<FileLock, LockError> FileLock::adopt(int fd, LockMode mode) {
  const int operation = lock_operation(mode, false);
  if (repeat_interrupted([&] { return ::flock(fd, operation); }) != 0) {
    return std::unexpected(lock_call_error(errno));
  }
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return std::unexpected(LockError{LockFailure::kLock, last_error()});
  }
  return FileLock(fd, false);
}

}  // namespace zav_launcher_platform
