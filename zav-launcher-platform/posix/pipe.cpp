/*
 * Makes pipes and descriptor copies that are close-on-exec from the start, leaving no moment in
 * which another thread's child could inherit them.
 */
#include "zav-launcher-platform/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zav-launcher-platform/basics.h"

namespace zav_launcher_platform {

SysResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

SysResult<UniqueFd> duplicate(int fd) {
  // Starting at 3 keeps the copy off the standard descriptors.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(last_error());
  return UniqueFd(copy);
}

int standard_error() { return STDERR_FILENO; }

}  // namespace zav_launcher_platform
