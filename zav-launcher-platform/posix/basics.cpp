/*
 * Converts system-clock times to unsigned Unix seconds and error numbers to std::error_code.
 */
#include "zav-launcher-platform/basics.h"

#include <cerrno>
#include <chrono>

namespace zav_launcher_platform {

// Rounds down, so 1.9 s gives 1; times before 1970 give 0 instead of wrapping to huge values.
std::uint64_t whole_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t unix_now() { return whole_seconds(std::chrono::system_clock::now()); }

std::error_code os_error(int value) { return {value, std::system_category()}; }

std::error_code last_error() { return os_error(errno); }

}  // namespace zav_launcher_platform
