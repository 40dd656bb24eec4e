/*
 * Closes an owned descriptor, silently or with its error reported.
 */
#include "zav-launcher-platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace zav_launcher_platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close_reporting() {
  const int fd = std::exchange(fd_, -1);
  // After EINTR Linux has already freed the number, so a second close could hit a reused one.
  if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

}  // namespace zav_launcher_platform
