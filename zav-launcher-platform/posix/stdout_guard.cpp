#include "zav-launcher-platform/stdout_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "zav-launcher-platform/basics.h"

namespace zav_launcher_platform {

std::expected<void, std::error_code> protect_stdout() {
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFD);
  if (flags < 0 || ::fcntl(STDOUT_FILENO, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

void write_whole_line(StandardStream stream, std::string_view line) {
  FILE* const file = stream == StandardStream::kOutput ? stdout : stderr;
  flockfile(file);
  (void)fwrite_unlocked(line.data(), 1, line.size(), file);
  (void)fflush_unlocked(file);
  funlockfile(file);
}

}  // namespace zav_launcher_platform
