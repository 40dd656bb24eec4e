#include "zav-launcher-platform/file_lease.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zav_launcher_platform {

WriterCheck check_for_writer(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? WriterCheck::kAbsent : WriterCheck::kCannotTell;
  const bool writer_holds_it = ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN;
  if (!writer_holds_it) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  return writer_holds_it ? WriterCheck::kWriterHolds : WriterCheck::kNoWriter;
}

}  // namespace zav_launcher_platform
