/*
 * Keeps started programs from inheriting standard output and writes whole lines to the two
 * standard streams, telling a lost reader from other failures.
 */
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

LineWrite write_whole_line(StandardStream stream, std::string_view line) {
  FILE* const file = stream == StandardStream::kOutput ? stdout : stderr;
  // Held across the write, the flush and the error handling, which is why the _unlocked calls
  // suffice.
  flockfile(file);
  LineWrite outcome = LineWrite::kWritten;
  if (fwrite_unlocked(line.data(), 1, line.size(), file) != line.size() ||
      fflush_unlocked(file) != 0) {
    outcome = errno == EPIPE || errno == EBADF ? LineWrite::kNoReader : LineWrite::kRefused;
    // Otherwise the stream's error flag would stay set after this failure has been reported.
    clearerr_unlocked(file);
  }
  funlockfile(file);
  return outcome;
}

}  // namespace zav_launcher_platform
