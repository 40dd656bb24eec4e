/*
 * Checks which rename errors are retried, on what schedule, and which protocol line each retry
 * prints. Most of the schedule is tested on FakeSystem, whose seam replaces the rename, the sleep
 * and the clock, so a 30 second budget passes at once and delays can be compared exactly. Two
 * further tests use real renames, one of them in a child process where a preloaded library refuses
 * the rename beneath write_file_atomic. The retry counter belongs to the whole process, so tests
 * within one process compare its value before and after.
 */
#include "zav-launcher/fsx/rename_retry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/cpp/child_role.h"
#include "testkit/cpp/preload.h"
#include "testkit/cpp/self_exec.h"
#include "zav-launcher/core/worker_lines.h"
#include "zav-launcher/state/atomic_write.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A rename that fails with a given error a number of times (forever when the
// count is negative) on a clock that moves only when the retry loop sleeps.
struct FakeSystem {
  int error = EBUSY;
  int failures = -1;
  int attempts = 0;
  std::vector<long> sleeps_ms;
  std::chrono::steady_clock::time_point clock{};

  // The three hooks capture this object by pointer, so it has to stay alive and in place for as
  // long as the seam is used.
  RenameSeam seam() {
    return RenameSeam{
        [this](const fs::path&, const fs::path&) -> IoResult<void> {
          // Counted before the comparison: with failures = 3, attempts 1 to 3 fail and attempt 4
          // succeeds.
          ++attempts;
          if (failures >= 0 && attempts > failures) return {};
          return std::unexpected(IoError::system(error));
        },
        [this](std::chrono::milliseconds delay) {
          sleeps_ms.push_back(static_cast<long>(delay.count()));
          clock += delay;
        },
        [this] { return clock; },
    };
  }
};

// Returns only lines that end in a newline; a last fragment without one is dropped, so "a\nb"
// gives just "a".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(RenameRetryTest, ThirtySecondBudgetTriesThirtyFourTimes) {
  FakeSystem system;
  const std::uint64_t before = rename_retries();
  testing::internal::CaptureStdout();
  auto result = rename_with_retry("/r/state.json.tmp", "/r/state.json", 30s, system.seam());
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code.value(), EBUSY);
  EXPECT_EQ(system.attempts, 34);
  // The delay doubles from 50 ms and is then held at 1000 ms. The first five delays add up to 1550
  // ms, and 28 more of 1000 ms bring the total to 29550 ms. One more would reach 30550 ms and
  // overrun the budget, so 33 sleeps separate 34 attempts.
  std::vector<long> expected = {50, 100, 200, 400, 800};
  // Keeps the five values and fills the other 28 places with 1000.
  expected.resize(33, 1000);
  EXPECT_EQ(system.sleeps_ms, expected);
  EXPECT_EQ(system.clock.time_since_epoch(), 29550ms);
  EXPECT_EQ(rename_retries() - before, 33u);

  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[0],
            "zav-launcher: rename-retry attempt=1 delay_ms=50 path=/r/state.json "
            "error=Device or resource busy (os error 16)");
  EXPECT_EQ(lines[5],
            "zav-launcher: rename-retry attempt=6 delay_ms=1000 path=/r/state.json "
            "error=Device or resource busy (os error 16)");
  // The 48 characters end after the first digit of the delay; its full value is already covered by
  // sleeps_ms.
  EXPECT_EQ(lines[32].substr(0, 48), "zav-launcher: rename-retry attempt=33 delay_ms=1");
}

TEST(RenameRetryTest, BudgetsAreCappedAndNeverOverrun) {
  struct Case {
    std::chrono::milliseconds budget;
    int attempts;
    std::chrono::milliseconds waited;
  };
  // A delay is taken only if it still fits the budget. With 2 s, five delays use 1550 ms and the
  // next 1000 would end at 2550, so there are 6 attempts. With 50 ms, the first delay ends exactly
  // on the limit and is allowed, while the following 100 ms is not.
  const Case cases[] = {
      {2s, 6, 1550ms},     // the launcher swap's budget
      {60s, 34, 29550ms},  // above 30 s behaves as 30 s
      {49ms, 1, 0ms},      // not even the first delay fits
      {50ms, 2, 50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget.count());
    FakeSystem system;
    system.error = EACCES;  // access denied is retried like a sharing violation
    testing::internal::CaptureStdout();
    auto result = rename_with_retry("a", "b", c.budget, system.seam());
    // Ends the capture and discards the retry lines, which this test does not look at.
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(system.attempts, c.attempts);
    EXPECT_EQ(system.clock.time_since_epoch(), c.waited);
  }
}

TEST(RenameRetryTest, SucceedsAsSoonAsTheHolderLetsGo) {
  FakeSystem system;
  system.error = ETXTBSY;
  system.failures = 3;
  const std::uint64_t before = rename_retries();
  testing::internal::CaptureStdout();
  auto result = rename_with_retry("a", "dir/b", 30s, system.seam());
  const auto lines = lines_of(testing::internal::GetCapturedStdout());
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(system.attempts, 4);
  EXPECT_EQ(system.sleeps_ms, (std::vector<long>{50, 100, 200}));
  EXPECT_EQ(rename_retries() - before, 3u);
  ASSERT_EQ(lines.size(), 3u);
  // The line names the target of the rename, not its source, and gives the delay that follows the
  // failed attempt.
  EXPECT_EQ(lines[2],
            "zav-launcher: rename-retry attempt=3 delay_ms=200 path=dir/b error=Text file busy "
            "(os error 26)");
}

TEST(RenameRetryTest, OtherErrorsReturnAtOnceWithoutALine) {
  // Waiting does not cure these: a missing path, a move across volumes, a directory in the way, a
  // full disk.
  for (int error : {ENOENT, EXDEV, EISDIR, ENOSPC}) {
    FakeSystem system;
    system.error = error;
    const std::uint64_t before = rename_retries();
    testing::internal::CaptureStdout();
    auto result = rename_with_retry("a", "b", 30s, system.seam());
    // Ends the capture before the ASSERT below, which could otherwise leave the test with stdout
    // still redirected.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code.value(), error);
    EXPECT_EQ(system.attempts, 1);
    EXPECT_EQ(rename_retries(), before);
  }
}

TEST(RenameRetryTest, RealRenameReplacesTheTargetAndReportsAMissingSource) {
  zav_testkit::TempDir dir;
  std::ofstream(dir / "from") << "new";
  std::ofstream(dir / "to") << "old";
  // Without a seam argument the call works on the real file system and clock.
  ASSERT_TRUE(rename_with_retry(dir / "from", dir / "to", 30s).has_value());
  EXPECT_EQ(zav_testkit::slurp(dir / "to"), "new");
  EXPECT_FALSE(fs::exists(dir / "from"));

  testing::internal::CaptureStdout();
  // The first rename moved the source away, so the same call now fails with not-found, and without
  // a retry line.
  auto missing = rename_with_retry(dir / "from", dir / "to", 30s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

// The child: one atomic write whose rename the preloaded library refuses a few
// times, then the count of retries, as a command's result line would carry it.
ZAV_CHILD_ROLE(RenameRetryChild, AtomicWrite) {
  const fs::path dir = std::getenv("ZAV_TEST_DIR");
  auto written = write_file_atomic(dir / "doc.json.tmp", dir / "doc.json", "new", std::nullopt);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  // The child is a fresh process, so the absolute count can be printed without subtracting an
  // earlier value.
  emit_line("rename_retries=" + std::to_string(rename_retries()));
}

TEST(RenameRetryTest, EndToEndARefusedRenameIsRetriedUntilItSucceeds) {
  const fs::path library = fs::path(ZAV_BIN_DIR) / "librename_busy.so";
  ASSERT_TRUE(fs::exists(library));
  zav_testkit::TempDir dir;
  std::ofstream(dir / "doc.json") << "old";
  // The library gets a path to match and a count of 3, so three renames are refused and the fourth
  // goes through.
  zav_testkit::SelfExec child(
      "RenameRetryChild.AtomicWrite", "preload-rename",
      zav_testkit::preload_environment("librename_busy.so", {{"ZAV_TEST_DIR", dir.path().string()},
                                                             {"ZAV_RENAME_BUSY_MATCH", "/doc.json"},
                                                             {"ZAV_RENAME_BUSY_COUNT", "3"}}));
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.out() << child.err();

  std::vector<std::string> protocol;
  // The child's stdout also carries the test framework's own output, so only lines with the
  // protocol prefix are kept.
  for (const auto& line : lines_of(child.out())) {
    if (line.rfind("zav-launcher: ", 0) == 0) protocol.push_back(line);
  }
  const std::string target = (dir / "doc.json").string();
  const std::string error = " error=Device or resource busy (os error 16)";
  // Comparing the whole list also catches an extra line or a wrong order; the final count must
  // agree with the three retries before it.
  EXPECT_EQ(protocol,
            (std::vector<std::string>{
                "zav-launcher: rename-retry attempt=1 delay_ms=50 path=" + target + error,
                "zav-launcher: rename-retry attempt=2 delay_ms=100 path=" + target + error,
                "zav-launcher: rename-retry attempt=3 delay_ms=200 path=" + target + error,
                "zav-launcher: rename_retries=3",
            }));
  EXPECT_EQ(zav_testkit::slurp(dir / "doc.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "doc.json.tmp"));
}

}  // namespace
}  // namespace zav_launcher
