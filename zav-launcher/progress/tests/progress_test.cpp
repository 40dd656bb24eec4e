/*
 * Checks the progress counters, their payload text and the printed lines by capturing standard
 * output. Payload tests pass a time derived from `started`, which makes the rate exact, while
 * tests of printed lines leave the rate out because it depends on the real clock. The threshold is
 * followed through one large addition, small later ones, eight competing threads and a step too
 * large to reach.
 */
#include "zav-launcher/progress/progress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zav-launcher/core/worker_lines.h"

namespace zav_launcher {
namespace {

using namespace std::chrono_literals;

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(WorkerLinesTest, EveryLineHasThePrefixAndALineFeedOnly) {
  testing::internal::CaptureStdout();
  emit_line("phase=check release=r7 up-to-date");
  // An empty payload still yields a line: the prefix with its trailing space, then the line feed.
  emit_line("");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "zav-launcher: phase=check release=r7 up-to-date\nzav-launcher: \n");
}

TEST(ProgressTest, PayloadShowsCountersAndTheRateWithOneDecimal) {
  Progress progress("download", 10 * kMiB, 4, kMiB);
  progress.bytes_done = 3 * kMiB;
  progress.files_done = 1;
  // 3 MiB over 1.2 s is 2.5 MiB/s.
  EXPECT_EQ(progress_payload(progress, progress.started + 1200ms),
            "phase=download bytes=3145728/10485760 files=1/4 rate_mib_s=2.5");

  Progress idle("copy", 0, 0, kMiB);
  EXPECT_EQ(progress_payload(idle, idle.started + 5s),
            "phase=copy bytes=0/0 files=0/0 rate_mib_s=0.0");
  // Under a millisecond the rate is computed over 0.001 s.
  idle.bytes_done = 1048;
  // 1048 bytes over 0.001 s is 1048000 bytes/s, or 0.9994 MiB/s, which rounds to 1.0.
  EXPECT_EQ(progress_payload(idle, idle.started),
            "phase=copy bytes=1048/0 files=0/0 rate_mib_s=1.0");
}

TEST(ProgressTest, BytesLeftOnDiskCountAsDoneButNotInTheRate) {
  // The 64 MiB step is beyond the 7 MiB added here, so no line is printed during the test.
  Progress progress("download", 10 * kMiB, 4, 64 * kMiB);
  progress.add_resumed_bytes(6 * kMiB);
  progress.add_bytes(kMiB);
  // All 7 MiB count as done, but the rate takes just the 1 MiB that was not resumed: 1 MiB over 2
  // s is 0.5.
  EXPECT_EQ(progress_payload(progress, progress.started + 2s),
            "phase=download bytes=7340032/10485760 files=0/4 rate_mib_s=0.5");
}

TEST(ProgressTest, StepIsAtLeastOneMebibyte) {
  EXPECT_EQ(progress_step_bytes(0), kMiB);
  EXPECT_EQ(progress_step_bytes(1), kMiB);
  EXPECT_EQ(progress_step_bytes(64), 64 * kMiB);
}

TEST(ProgressTest, OneAdditionPrintsAtMostOneLineAndLaterOnesCatchUp) {
  auto progress = make_progress("download", 10 * kMiB, 1, kMiB);
  testing::internal::CaptureStdout();
  progress->add_bytes(kMiB - 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  // The total becomes 4 MiB - 1, past the thresholds at 1, 2 and 3 MiB, yet this call moves the
  // threshold just from 1 to 2 MiB.
  progress->add_bytes(3 * kMiB);  // crosses three thresholds
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_lines(out), 1u);
  EXPECT_EQ(out.rfind("zav-launcher: phase=download bytes=4194303/10485760 files=0/1 ", 0), 0u);
  EXPECT_EQ(progress->next_threshold.load(), 2 * kMiB);

  // The totals 4 MiB, 4 MiB + 1 and 4 MiB + 2 meet thresholds of 2, 3 and 4 MiB, so each single
  // byte prints one overdue line and the threshold ends at 5 MiB.
  for (int i = 0; i < 3; ++i) {
    testing::internal::CaptureStdout();
    progress->add_bytes(1);
    EXPECT_EQ(count_lines(testing::internal::GetCapturedStdout()), 1u) << i;
  }
  EXPECT_EQ(progress->next_threshold.load(), 5 * kMiB);
  testing::internal::CaptureStdout();
  progress->add_bytes(1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ProgressTest, ConcurrentCountersPrintEachStepExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kAddsPerThread = 4096;
  constexpr std::uint64_t kChunk = 4096;
  const std::uint64_t total = kThreads * kAddsPerThread * kChunk;  // 128 MiB
  auto progress = make_progress("copy", total, 0, kMiB);

  testing::internal::CaptureStdout();
  {
    // The inner scope joins the threads when the vector is destroyed, so all output is written
    // before the capture is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kAddsPerThread; ++i) progress->add_bytes(kChunk);
      });
    }
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(progress->bytes_done.load(), total);
  // A step spans 256 chunks and at most eight calls run at once, so a threshold left behind by one
  // call is taken by a later one before the end: 128 MiB gives 128 lines.
  EXPECT_EQ(count_lines(out), total / kMiB);
  EXPECT_EQ(progress->next_threshold.load(), total + kMiB);
  // Whole lines only: every line starts with the prefix.
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    ASSERT_EQ(out.compare(start, 20, "zav-launcher: phase="), 0);
  }
}

TEST(SaturatingTest, HugeProgressStepNeverWrapsToATinyOne) {
  EXPECT_EQ(progress_step_bytes(0), 1048576u);
  EXPECT_EQ(progress_step_bytes(UINT64_MAX), UINT64_MAX);
  // This count is 2^44, and 2^44 times 2^20 is 2^64, one more than the type holds; a plain product
  // would wrap to 0.
  EXPECT_EQ(progress_step_bytes(UINT64_MAX / 1048576 + 1), UINT64_MAX);
  Progress progress("download", 10, 1, progress_step_bytes(UINT64_MAX));
  testing::internal::CaptureStdout();
  progress.add_bytes(1);
  progress.add_bytes(1048576);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace zav_launcher
