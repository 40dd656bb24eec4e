#pragma once
// Small helpers every layer uses, kept once so that they cannot drift apart.

#include <chrono>
#include <cstdint>
#include <system_error>

namespace zav_launcher_platform {

// The wall clock in whole seconds since 1970-01-01; 0 for a clock set before it.
std::uint64_t unix_now();

// A point of the wall clock in whole seconds since 1970-01-01; 0 before it.
std::uint64_t whole_seconds(std::chrono::system_clock::time_point time);

// An operating-system error number as an error code. Always the system
// category, so that callers that classify failures (the rename retry) see
// every platform error the same way.
std::error_code os_error(int value);

// The error the last failed system call left.
std::error_code last_error();

}  // namespace zav_launcher_platform
