#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace zav_launcher {

// One clock shared by all downloads of a command: each chunk reserves its
// share of time on it, so the downloads together never exceed the limit, and
// an idle limiter restarts from now instead of saving time up for a burst.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimiter(std::uint64_t bytes_per_second, Clock::time_point start = Clock::now())
      : bytes_per_second_(bytes_per_second), next_free_(start) {}
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  std::uint64_t bytes_per_second() const { return bytes_per_second_; }

  // Reserves `d` on the shared clock, starting no earlier than `now`, and
  // returns the end of the reservation. The lock covers only this.
  Clock::time_point reserve(std::chrono::nanoseconds d, Clock::time_point now = Clock::now());

 private:
  const std::uint64_t bytes_per_second_;
  std::mutex mutex_;
  Clock::time_point next_free_;
};

// The slowest limit there is: a lower --max-kbps is raised to it.
inline constexpr std::uint64_t kMinKbps = 64;

// The limit in KiB/s that a non-zero --max-kbps sets and the result reports: at
// least kMinKbps, and at most 2^54, whose bytes a second no longer fit 64 bits.
std::uint64_t effective_kbps(std::uint64_t max_kbps);

// None for 0 (no limit); else effective_kbps(max_kbps) KiB/s.
std::shared_ptr<RateLimiter> make_rate_limiter(std::uint64_t max_kbps);

// The duration of `bytes` at `bytes_per_second`, rounded to the nearest
// nanosecond (ties to even).
std::chrono::nanoseconds pace_duration(std::uint64_t bytes, std::uint64_t bytes_per_second);

// Waits until n bytes have been paid for, in slices of a quarter second's
// worth. Returns early only when `stop` is triggered.
void pace(RateLimiter& limiter, std::uint64_t n, std::stop_token stop = {});

}  // namespace zav_launcher
