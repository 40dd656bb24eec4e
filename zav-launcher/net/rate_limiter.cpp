/*
 * Holds transfers to a byte rate by booking time on one shared clock. pace() cuts a byte count
 * into slices, pace_duration() turns each slice into nanoseconds, and reserve() appends that span
 * to the limiter's timeline and returns the moment to sleep until. Threads that share a limiter
 * therefore queue behind one another, while the mutex covers only the booking.
 */
#include "zav-launcher/net/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>

#include "zav-launcher/core/stoppable_wait.h"
#include "zav-portable/saturating.h"

namespace zav_launcher {

namespace {
__extension__ using U128 = unsigned __int128;

// Nanoseconds in `seconds`, exactly rounded to nearest, ties to even.
std::chrono::nanoseconds nanoseconds_of(double seconds) {
  // The negated comparison also sends NaN here, which 0 bytes at 0 bytes a second would give.
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  int exponent = 0;
  const double fraction = std::frexp(seconds, &exponent);  // seconds = fraction * 2^exponent
  // Example: 0.25 s is 0.5 * 2^-1, so the mantissa is 2^52 and the exponent becomes -54; 2^52 *
  // 10^9 shifted right by 54 is 250,000,000 ns.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;  // seconds = mantissa * 2^exponent
  const U128 scaled = static_cast<U128>(mantissa) * 1000000000u;
  constexpr auto kMax = static_cast<U128>(std::numeric_limits<std::int64_t>::max());
  if (exponent >= 0) {
    if (exponent > 63 || (scaled << exponent) >> exponent != scaled || (scaled << exponent) > kMax)
      return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(scaled << exponent));
  }
  const int shift = -exponent;
  if (shift >= 127) return std::chrono::nanoseconds(0);
  U128 whole = scaled >> shift;
  const U128 rest = scaled - (whole << shift);
  const U128 half = static_cast<U128>(1) << (shift - 1);
  if (rest > half || (rest == half && (whole & 1) != 0)) ++whole;
  if (whole > kMax) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(whole));
}
}  // namespace

RateLimiter::Clock::time_point RateLimiter::reserve(std::chrono::nanoseconds d,
                                                    Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto start = std::max(now, next_free_);
  next_free_ = start + d;
  return next_free_;
}

std::uint64_t effective_kbps(std::uint64_t max_kbps) {
  constexpr std::uint64_t kSaturation = std::uint64_t{1} << 54;
  return std::clamp(max_kbps, kMinKbps, kSaturation);
}

std::shared_ptr<RateLimiter> make_rate_limiter(std::uint64_t max_kbps) {
  if (max_kbps == 0) return nullptr;
  // 2^54 * 1024 is 2^64, one more than 64 bits hold, so the highest limit saturates instead of
  // wrapping to 0.
  return std::make_shared<RateLimiter>(
      zav_portable::saturating_mul(effective_kbps(max_kbps), 1024));
}

std::chrono::nanoseconds pace_duration(std::uint64_t bytes, std::uint64_t bytes_per_second) {
  return nanoseconds_of(static_cast<double>(bytes) / static_cast<double>(bytes_per_second));
}

void pace(RateLimiter& limiter, std::uint64_t n, std::stop_token stop) {
  const std::uint64_t bps = limiter.bytes_per_second();
  // The floor of 1 matters below 4 bytes a second: a slice of 0 would never reduce `left`.
  const std::uint64_t step = std::max<std::uint64_t>(1, bps / 4);
  std::uint64_t left = n;
  while (left > 0) {
    const std::uint64_t take = std::min(step, left);
    left -= take;
    // Sleeps outside the limiter's lock.
    if (!wait_unless_stopped(limiter.reserve(pace_duration(take, bps)), stop)) return;
  }
}

}  // namespace zav_launcher
