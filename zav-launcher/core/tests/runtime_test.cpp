#include "zav-launcher/core/runtime.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "testkit/cpp/child_role.h"
#include "testkit/cpp/self_exec.h"

namespace zav_launcher {
namespace {

// The child: a user with no process to spare (root ignores the limit, so it
// becomes nobody first) asks for a runtime and prints what it got.
ZAV_CHILD_ROLE(RuntimeChild, NoThreadToSpare) {
  const rlimit none{0, 0};
  ASSERT_EQ(setgid(65534), 0);
  ASSERT_EQ(setuid(65534), 0);
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
  auto runtime = build_runtime();
  std::printf("%s\n", runtime ? "built" : runtime.error().message.c_str());
  std::fflush(stdout);
  // The leak checker's own thread could not start either.
  std::_Exit(0);
}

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

TEST(RuntimeTest, NoThreadGivesTheSystemsTextWithItsNumber) {
  zav_testkit::SelfExec child("RuntimeChild.NoThreadToSpare", "no-thread");
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.out() << child.err();
  EXPECT_EQ(child.out(), "asynchronous runtime: Resource temporarily unavailable (os error 11)\n")
      << child.err();
}

}  // namespace
}  // namespace zav_launcher
