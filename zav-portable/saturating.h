#pragma once
// Sums of clock readings, durations, sizes and counters that come from
// documents, the command line or the system: they stop at the largest value
// instead of wrapping around, so a huge --seconds or expires_unix means "never"
// rather than "long ago".

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace zav_portable {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max()
                                               : static_cast<T>(a + b);
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > std::numeric_limits<std::uint64_t>::max() / b
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}

// `seconds` after `start`, or the clock's last instant when that is beyond it.
inline std::chrono::steady_clock::time_point deadline_after(
    std::chrono::steady_clock::time_point start, std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return start + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace zav_portable
