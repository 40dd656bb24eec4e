#include "zav-launcher-platform/read_only.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/unique_fd.h"

namespace zav_launcher_platform {
namespace {

bool mode_read_only(mode_t mode) { return (mode & 0222) == 0; }

}  // namespace

SysResult<void> set_read_only(const std::filesystem::path& path, bool read_only) {
  // An O_PATH descriptor pins the entry itself without opening it (a FIFO would
  // block, a device might react); the mode is then changed through its /proc
  // name, so a link swapped in after the check is never followed.
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  SysResult<void> result;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    result = std::unexpected(last_error());
  } else if (S_ISLNK(st.st_mode)) {
    result = std::unexpected(std::error_code(ELOOP, std::system_category()));
  } else if (mode_read_only(st.st_mode) != read_only && st.st_nlink > 1) {
    result = std::unexpected(make_error_code(FileErrc::kSharedFile));
  } else if (mode_read_only(st.st_mode) != read_only) {
    mode_t mode = st.st_mode & 07777;
    mode = read_only ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
    const std::string proc_name = "/proc/self/fd/" + std::to_string(fd.get());
    if (::chmod(proc_name.c_str(), mode) != 0) result = std::unexpected(last_error());
  }
  return result;
}

SysResult<void> set_read_only(const File& file) {
  struct stat st;
  if (::fstat(file.native_handle(), &st) != 0) return std::unexpected(last_error());
  if (mode_read_only(st.st_mode)) return {};
  if (st.st_nlink > 1) return std::unexpected(make_error_code(FileErrc::kSharedFile));
  if (::fchmod(file.native_handle(), st.st_mode & 07777 & ~mode_t{0222}) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

}  // namespace zav_launcher_platform
