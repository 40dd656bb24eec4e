/*
 * Pins 64-bit sums, products, deadlines and progress steps at the edges, where plain arithmetic
 * would wrap round to a small number.
 */
#include "zav-launcher/core/saturating.h"

#include <gtest/gtest.h>

#include "zav-launcher/progress/progress.h"

namespace zav_launcher {
namespace {

TEST(SaturatingTest, SumsAndProductsStopAtTheLargestValue) {
  EXPECT_EQ(saturating_add(1, 2), 3u);
  EXPECT_EQ(saturating_add(UINT64_MAX - 300, 300), UINT64_MAX);
  // The sum is one past the largest value and would wrap to 0; the line above lands exactly on it.
  EXPECT_EQ(saturating_add(UINT64_MAX - 299, 300), UINT64_MAX);
  EXPECT_EQ(saturating_mul(0, UINT64_MAX), 0u);
  EXPECT_EQ(saturating_mul(3, 1048576), 3145728u);
  // The first factor is 2^44, so the product is 2^64, which would wrap to 0.
  EXPECT_EQ(saturating_mul(UINT64_MAX / 1048576 + 1, 1048576), UINT64_MAX);

  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline_after(now, 60), now + std::chrono::seconds(60));
  EXPECT_EQ(deadline_after(now, UINT64_MAX), std::chrono::steady_clock::time_point::max());
  // 2^40 seconds overflow a 64-bit count of nanoseconds.
  EXPECT_GT(deadline_after(now, 1ull << 40), now);
}

TEST(SaturatingTest, HugeProgressStepNeverWrapsToATinyOne) {
  EXPECT_EQ(progress_step_bytes(0), 1048576u);
  EXPECT_EQ(progress_step_bytes(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(progress_step_bytes(UINT64_MAX / 1048576 + 1), UINT64_MAX);
  Progress progress("download", 10, 1, progress_step_bytes(UINT64_MAX));
  testing::internal::CaptureStdout();
  progress.add_bytes(1);
  // The total is now 1048577 bytes, enough for a line at the smallest step.
  progress.add_bytes(1048576);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace zav_launcher
