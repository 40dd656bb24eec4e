/*
 * Sleeps on a condition variable private to the call, which nothing notifies, so the deadline or
 * the stop token ends the wait.
 */
#include "zav-launcher/core/stoppable_wait.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace zav_launcher {

bool wait_unless_stopped(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The constant false sends spurious wake-ups back to sleep.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool wait_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
  return wait_unless_stopped(std::chrono::steady_clock::now() + duration, std::move(stop));
}

}  // namespace zav_launcher
