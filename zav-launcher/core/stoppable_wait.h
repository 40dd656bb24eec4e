#pragma once
// The one wait that a stop request cuts short: retry pauses, the rate
// limiter's pacing and the self-update's bounds all wait through it.

#include <chrono>
#include <stop_token>

namespace zav_launcher {

// Waits `duration`, or less when `stop` is triggered first; false then.
bool wait_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop);
// The same until `deadline`; never wakes before it unless stopped.
bool wait_unless_stopped(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

}  // namespace zav_launcher
