/*
 * Moves a file over another name, replacing what is there, and sorts error codes into the few
 * kinds of failure callers tell apart.
 */
#include "zav-launcher-platform/rename.h"

#include <cerrno>
#include <cstdio>

#include "zav-launcher-platform/basics.h"

namespace zav_launcher_platform {

SysResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

RenameFailure classify_rename_error(const std::error_code& error) {
  // The numbers below are errno values only in the system category; elsewhere the same number
  // means something else.
  if (error.category() != std::system_category()) return RenameFailure::kOther;
  switch (error.value()) {
    case EBUSY:
    case ETXTBSY:
      return RenameFailure::kSharingViolation;
    case EACCES:
    case EPERM:
      return RenameFailure::kAccessDenied;
    default:
      return RenameFailure::kOther;
  }
}

}  // namespace zav_launcher_platform
