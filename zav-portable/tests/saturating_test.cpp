/*
 * Checks that sums, products and deadlines stop at the largest value instead of wrapping round.
 */
#include "zav-portable/saturating.h"

#include <gtest/gtest.h>

namespace zav_portable {
namespace {

TEST(SaturatingTest, SumsAndProductsStopAtTheLargestValue) {
  EXPECT_EQ(saturating_add(std::uint64_t{1}, 2), 3u);
  EXPECT_EQ(saturating_add(std::uint64_t{UINT64_MAX - 300}, 300), UINT64_MAX);
  // One past the exact fit above: the true sum is 2^64.
  EXPECT_EQ(saturating_add(std::uint64_t{UINT64_MAX - 299}, 300), UINT64_MAX);
  EXPECT_EQ(saturating_add(std::uint32_t{UINT32_MAX - 1}, 1), UINT32_MAX);
  EXPECT_EQ(saturating_add(std::uint32_t{UINT32_MAX}, 1), UINT32_MAX);
  EXPECT_EQ(saturating_mul(0, UINT64_MAX), 0u);
  EXPECT_EQ(saturating_mul(3, 1048576), 3145728u);
  // The quotient is 2^44 - 1, so the product is 2^44 * 2^20 = 2^64, one too large.
  EXPECT_EQ(saturating_mul(UINT64_MAX / 1048576 + 1, 1048576), UINT64_MAX);

  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline_after(now, 60), now + std::chrono::seconds(60));
  EXPECT_EQ(deadline_after(now, UINT64_MAX), std::chrono::steady_clock::time_point::max());
  EXPECT_GT(deadline_after(now, 1ull << 40), now);
}

}  // namespace
}  // namespace zav_portable
