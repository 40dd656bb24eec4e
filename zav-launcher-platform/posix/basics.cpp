#include "zav-launcher-platform/basics.h"

#include <cerrno>
#include <chrono>

namespace zav_launcher_platform {

std::uint64_t whole_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t unix_now() { return whole_seconds(std::chrono::system_clock::now()); }

std::error_code os_error(int value) { return {value, std::system_category()}; }

std::error_code last_error() { return os_error(errno); }

std::string_view trim(std::string_view text, std::string_view set) {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

}  // namespace zav_launcher_platform
