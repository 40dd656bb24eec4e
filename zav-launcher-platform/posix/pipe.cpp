#include "zav-launcher-platform/pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "zav-launcher-platform/basics.h"

namespace zav_launcher_platform {

SysResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

SysResult<std::size_t> read_some(int fd, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

namespace {

// The one write-all loop: `put` makes one write and answers what it took.
template <class Put>
SysResult<void> put_all(std::string_view bytes, Put put) {
  while (!bytes.empty()) {
    const ssize_t n = put(bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(make_error_code(FileErrc::kWriteZero));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

SysResult<void> write_all(int fd, std::string_view bytes) {
  return put_all(bytes,
                 [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

SysResult<void> send_all(int fd, std::string_view bytes) {
  return put_all(bytes, [fd](std::string_view rest) {
    return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  });
}

SysResult<UniqueFd> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(last_error());
  return UniqueFd(copy);
}

int standard_error() { return STDERR_FILENO; }

}  // namespace zav_launcher_platform
