#include "zav-launcher-platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "zav-launcher-platform/basics.h"
#include "zav-portable/text.h"

namespace zav_launcher_platform {

namespace fs = std::filesystem;

fs::path instance_folder(const fs::path& data_folder) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime);
  return data_folder;
}

fs::path instance_lock_path(const fs::path& data_folder) {
  return instance_folder(data_folder) / kInstanceLockFileName;
}

void InstanceLock::release() {
  fd_.reset();  // closing the last descriptor drops the flock
}

std::expected<std::optional<InstanceLock>, std::error_code> acquire_single_instance(
    const fs::path& lock_path) {
  std::error_code ec;
  fs::create_directories(lock_path.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  InstanceLock lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return std::unexpected(last_error());
  }
  return std::optional<InstanceLock>(std::move(lock));
}

std::expected<bool, std::error_code> instance_lock_held(const fs::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(last_error());
  }
  const UniqueFd probe(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return true;
    return std::unexpected(last_error());
  }
  return false;  // closing the probe drops the shared lock
}

std::expected<InstanceLock, std::error_code> adopt_inherited_handle(std::string_view value,
                                                                    const fs::path& lock_path) {
  const auto number = zav_portable::parse_decimal(value, std::numeric_limits<int>::max());
  if (!number || *number < 3) {
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  const int fd = static_cast<int>(*number);
  struct stat held {};
  if (::fstat(fd, &held) != 0) return std::unexpected(last_error());
  struct stat expected {};
  if (::lstat(lock_path.c_str(), &expected) != 0) return std::unexpected(last_error());
  if (!S_ISREG(held.st_mode) || held.st_dev != expected.st_dev || held.st_ino != expected.st_ino) {
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  // On the predecessor's open description this succeeds only when no other
  // description holds the lock; afterwards this process holds it for sure.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(last_error());
  }
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
    return std::unexpected(last_error());
  return InstanceLock(fd);
}

std::optional<std::string> take_environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string copy(value);
  ::unsetenv(name);
  return copy;
}

}  // namespace zav_launcher_platform
