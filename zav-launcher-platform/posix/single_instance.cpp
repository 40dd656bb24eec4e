/*
 * Marks the running instance by an exclusive lock on one file. acquire_single_instance takes the
 * lock, instance_lock_held asks whether somebody has it, and adopt_inherited_handle takes it over
 * through a descriptor this process was started with. An inherited descriptor is accepted only
 * after it proves to be open on the lock file itself.
 */
#include "zav-launcher-platform/single_instance.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "zav-launcher-platform/basics.h"
#include "zav-portable/text.h"

namespace zav_launcher_platform {

namespace fs = std::filesystem;

// With an absolute XDG_RUNTIME_DIR the data folder plays no part, so instances with different data
// folders then share one lock.
fs::path instance_folder(const fs::path& data_folder) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime);
  return data_folder;
}

fs::path instance_lock_path(const fs::path& data_folder) {
  return instance_folder(data_folder) / kInstanceLockFileName;
}

namespace {

// The lock file: a regular file, owner-only, never a link.
constexpr LockRequest kInstanceLock{.mode = LockMode::kExclusive, .permissions = 0600};

}  // namespace

// Has three outcomes: the lock, an empty optional when another holder is in the way, and an error
// when the question could not be settled.
std::expected<std::optional<InstanceLock>, std::error_code> acquire_single_instance(
    const fs::path& lock_path) {
  std::error_code ec;
  fs::create_directories(lock_path.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  auto lock = FileLock::acquire(lock_path, kInstanceLock);
  if (lock) return std::optional<InstanceLock>(std::move(*lock));
  if (lock.error().kind == LockFailure::kConflict) return std::optional<InstanceLock>();
  return std::unexpected(lock.error().error);
}

std::expected<bool, std::error_code> instance_lock_held(const fs::path& lock_path) {
  // A shared lock taken and dropped again (with the probe's descriptor).
  auto probe = FileLock::acquire(lock_path, {.mode = LockMode::kShared, .create = false});
  // Shared locks do not conflict with each other, so two probes at once do not take one another
  // for a running instance.
  if (probe) return false;
  const LockError& error = probe.error();
  if (error.kind == LockFailure::kConflict) return true;
  // Without the file or its folder there is nothing to hold a lock on, and the probe must not
  // create it.
  if (error.kind == LockFailure::kOpen && (error.error == std::errc::no_such_file_or_directory ||
                                           error.error == std::errc::not_a_directory)) {
    return false;
  }
  return std::unexpected(error.error);
}

std::expected<InstanceLock, std::error_code> adopt_inherited_handle(std::string_view value,
                                                                    const fs::path& lock_path) {
  const auto number = zav_portable::parse_decimal(value, std::numeric_limits<int>::max());
  // Numbers 0 to 2 are the standard streams and cannot be the handed-over lock.
  if (!number || *number < 3) {
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  const int fd = static_cast<int>(*number);
  struct stat held {};
  if (::fstat(fd, &held) != 0) return std::unexpected(last_error());
  struct stat expected {};
  // lstat looks at the path itself, so a symbolic link there never matches. Device and inode
  // together identify a file; a descriptor of a lock file that has since been replaced is refused.
  if (::lstat(lock_path.c_str(), &expected) != 0) return std::unexpected(last_error());
  if (!S_ISREG(held.st_mode) || held.st_dev != expected.st_dev || held.st_ino != expected.st_ino) {
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  // Afterwards this process holds the lock for sure.
  auto adopted = FileLock::adopt(fd, LockMode::kExclusive);
  if (!adopted) return std::unexpected(adopted.error().error);
  return std::move(*adopted);
}

std::optional<std::string> take_environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied before unsetenv, which may invalidate the pointer. With the variable gone, programs
  // started later do not inherit it.
  std::string copy(value);
  ::unsetenv(name);
  return copy;
}

}  // namespace zav_launcher_platform
