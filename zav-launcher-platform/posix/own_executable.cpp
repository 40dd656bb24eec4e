/*
 * Resolves the running program's path through /proc/self/exe. The first call's result, be it path
 * or error, is kept in a static and returned to later callers.
 */
#include "zav-launcher-platform/own_executable.h"

namespace zav_launcher_platform {

std::expected<std::filesystem::path, std::error_code> own_executable_path() {
  static const std::expected<std::filesystem::path, std::error_code> resolved =
      []() -> std::expected<std::filesystem::path, std::error_code> {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec);
    return path;
  }();
  return resolved;
}

}  // namespace zav_launcher_platform
