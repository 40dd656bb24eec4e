#include "zav-launcher/fsx/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zav_launcher {
namespace {

// Two jobs fail, in a known order: index 0 once index 1 runs beside it, and
// index 1 once the pool asks it to stop, so after the first was recorded.
TEST(ForEachIndex, AFailureEndsThePoolAndKeepsTheChosenError) {
  struct Case {
    AfterFailure after;
    const char* returned;
  };
  for (const Case& c :
       {Case{AfterFailure::kAllStop, "second"}, Case{AfterFailure::kAllStopFirstWins, "first"}}) {
    SCOPED_TRACE(c.returned);
    std::vector<std::atomic<int>> runs(20);
    std::atomic<bool> second_started{false};
    auto error = for_each_index<std::string>(
        2, runs.size(),
        [&](std::size_t i, std::stop_token stop) -> std::optional<std::string> {
          ++runs[i];
          if (i == 0) {
            second_started.wait(false);
            return "first";
          }
          if (i == 1) {
            second_started = true;
            second_started.notify_all();
            std::atomic<bool> stopped{false};
            std::stop_callback wake(stop, [&] {
              stopped = true;
              stopped.notify_all();
            });
            stopped.wait(false);
            return "second";
          }
          return std::nullopt;
        },
        c.after);
    EXPECT_EQ(error, c.returned);
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], i < 2 ? 1 : 0) << i;
  }
}

// Without rules only the failing thread stops: the others run every index
// left, each once.
TEST(ForEachIndex, WithoutRulesTheOtherThreadsGoOn) {
  std::vector<std::atomic<int>> runs(50);
  std::atomic<bool> failed{false};
  auto error = for_each_index<std::string>(4, runs.size(), [&](std::size_t i) {
    ++runs[i];
    if (i == 0) {
      failed = true;
      failed.notify_all();
      return std::optional<std::string>("failed");
    }
    failed.wait(false);  // the rest only after the failure
    return std::optional<std::string>();
  });
  EXPECT_EQ(error, "failed");
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << i;
}

// A stop from outside: no index is taken after it, the running job sees it,
// and nothing counts as an error.
TEST(ForEachIndex, AStopFromOutsideEndsThePoolWithoutAnError) {
  std::stop_source outside;
  std::vector<std::atomic<int>> runs(10);
  bool job_saw_stop = false;
  auto error = for_each_index<std::string>(
      1, runs.size(),
      [&](std::size_t i, std::stop_token stop) -> std::optional<std::string> {
        ++runs[i];
        if (i == 3) {
          outside.request_stop();
          job_saw_stop = stop.stop_requested();
        }
        return std::nullopt;
      },
      AfterFailure::kOthersGoOn, outside.get_token());
  EXPECT_FALSE(error);
  EXPECT_TRUE(job_saw_stop);
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], i <= 3 ? 1 : 0) << i;

  std::atomic<int> ran{0};
  error = for_each_index<std::string>(
      4, 10,
      [&](std::size_t) -> std::optional<std::string> {
        ++ran;
        return std::nullopt;
      },
      AfterFailure::kOthersGoOn, outside.get_token());
  EXPECT_FALSE(error);
  EXPECT_EQ(ran, 0);
}

TEST(ForEachIndex, JobsThatCannotFailRunEveryIndexOnce) {
  std::vector<std::atomic<int>> runs(1000);
  for_each_index(8, runs.size(), [&](std::size_t i) { ++runs[i]; });
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << i;
  for_each_index(8, 0, [&](std::size_t) { FAIL(); });
}

}  // namespace
}  // namespace zav_launcher
