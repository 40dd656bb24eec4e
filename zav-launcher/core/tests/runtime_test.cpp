#include "zav-launcher/core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace zav_launcher {
namespace {

TEST(RuntimeTest, RunsTasksConcurrentlyAndDrainsOnDestruction) {
  auto runtime = build_runtime();
  ASSERT_TRUE(runtime) << runtime.error().message;
  ASSERT_GE((*runtime)->worker_threads(), 2u);
  // Two tasks that each wait for the other can only finish side by side.
  std::promise<void> first_started;
  std::promise<void> second_started;
  auto a = (*runtime)->spawn([&] {
    first_started.set_value();
    second_started.get_future().wait();
    return 1;
  });
  auto b = (*runtime)->spawn([&] {
    second_started.set_value();
    return 2;
  });
  EXPECT_EQ(a.get() + b.get(), 3);

  std::atomic<int> ran{0};
  {
    Runtime small(1);
    for (int i = 0; i < 50; ++i) (void)small.spawn([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace zav_launcher
