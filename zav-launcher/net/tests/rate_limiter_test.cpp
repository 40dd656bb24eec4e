#include "zav-launcher/net/rate_limiter.h"

#include <gtest/gtest.h>

#include <thread>

namespace zav_launcher {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

TEST(RateLimiterTest, LimitFromMaxKbps) {
  EXPECT_EQ(make_rate_limiter(0), nullptr);
  // What the limiter paces at, and what the update's and the repair's results
  // report as their max_kbps.
  struct Case {
    std::uint64_t kbps, bps, reported;
  } cases[] = {{1, 65536, 64},
               {63, 65536, 64},
               {64, 65536, 64},
               {65, 66560, 65},
               {100, 102400, 100},
               {(1ull << 54) - 1, ((1ull << 54) - 1) * 1024, (1ull << 54) - 1},
               {1ull << 54, UINT64_MAX, 1ull << 54},
               {UINT64_MAX, UINT64_MAX, 1ull << 54}};
  for (const auto& c : cases) {
    auto l = make_rate_limiter(c.kbps);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->bytes_per_second(), c.bps) << c.kbps;
    EXPECT_EQ(effective_kbps(c.kbps), c.reported) << c.kbps;
  }
}

TEST(RateLimiterTest, SliceDurationsRoundToTheNearestNanosecond) {
  EXPECT_EQ(pace_duration(16384, 65536), 250ms);
  EXPECT_EQ(pace_duration(4464, 65536), 68115234ns);  // 68,115,234.375
  EXPECT_EQ(pace_duration(16384, 66560), 246153846ns);
  EXPECT_EQ(pace_duration(25600, 102400), 250ms);
  EXPECT_EQ(pace_duration(0, 65536), 0ns);
  EXPECT_EQ(pace_duration(1, 1024), 976562ns);   // 976,562.5: ties to even
  EXPECT_EQ(pace_duration(3, 1024), 2929688ns);  // 2,929,687.5: ties to even
}

TEST(RateLimiterTest, ReservationsFollowOneAnotherAndIdleTimeIsNotSaved) {
  const auto t0 = Clock::now();
  RateLimiter l(65536, t0);
  // Two downloads reserving at the same instant: the second ends its own
  // duration after the first.
  EXPECT_EQ(l.reserve(250ms, t0), t0 + 250ms);
  EXPECT_EQ(l.reserve(250ms, t0), t0 + 500ms);
  // After a pause the clock restarts from now.
  const auto later = t0 + 10s;
  EXPECT_EQ(l.reserve(250ms, later), later + 250ms);
}

TEST(RateLimiterTest, PaceSplitsAChunkIntoQuarterSecondSlices) {
  auto l = make_rate_limiter(64);
  // 70,000 bytes at 65,536 B/s: four full slices and one of 4,464 bytes.
  const auto start = Clock::now();
  pace(*l, 70000);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1000ms + 68115234ns);
}

TEST(RateLimiterTest, ZeroBytesWaitNothing) {
  auto l = make_rate_limiter(64);
  const auto start = Clock::now();
  pace(*l, 0);
  // Nothing was reserved: the clock is still free at the start instant.
  EXPECT_LE(l->reserve(0ns, start), Clock::now());
}

TEST(RateLimiterTest, SharedLimiterKeepsConcurrentDownloadsUnderTheLimit) {
  auto l = make_rate_limiter(256);  // 262,144 B/s, 65,536-byte slices
  const auto start = Clock::now();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { pace(*l, 65536 * 2); });
  threads.clear();
  // 8 slices of a quarter second, back to back on one clock.
  EXPECT_GE(Clock::now() - start, 2000ms);
}

TEST(RateLimiterTest, StopEndsAWait) {
  auto l = make_rate_limiter(64);
  std::stop_source stop;
  const auto start = Clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  pace(*l, 65536 * 120, stop.get_token());  // two minutes' worth
  EXPECT_LT(Clock::now() - start, 60s);
}

}  // namespace
}  // namespace zav_launcher
