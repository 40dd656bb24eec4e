/*
 * Tells whether a file is open for writing by trying to take a read lease, which the kernel
 * refuses with EAGAIN while a writer exists.
 */
#include "zav-launcher-platform/file_lease.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zav-launcher-platform/unique_fd.h"

namespace zav_launcher_platform {

WriterCheck check_for_writer(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? WriterCheck::kAbsent : WriterCheck::kCannotTell;
  const bool writer_holds_it = ::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN;
  // The lease was only a probe, so it is given back at once.
  if (!writer_holds_it) ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
  return writer_holds_it ? WriterCheck::kWriterHolds : WriterCheck::kNoWriter;
}

}  // namespace zav_launcher_platform
