#include "zav-launcher-ui/shell/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zav_launcher_ui {
namespace {

struct Numbered {
  int thread;
  int seq;
};

TEST(EventLoopTest, FourThreadsKeepTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10000;
  std::vector<int> next(kThreads, 0);
  int handled = 0;
  bool in_order = true;
  EventLoop<Numbered> loop([&](Numbered&& e) {
    in_order = in_order && e.seq == next[e.thread];
    next[e.thread] = e.seq + 1;
    return ++handled == kThreads * kEach;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([proxy = loop.proxy(), t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(proxy.post({t, i}));
    });
  }
  loop.run();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(handled, kThreads * kEach);
}

TEST(EventLoopTest, PostFailsOnceTheLoopHasEnded) {
  int handled = 0;
  EventLoop<int> loop([&](int&& e) {
    ++handled;
    return e == 2;
  });
  auto proxy = loop.proxy();
  EXPECT_TRUE(proxy.post(1));
  EXPECT_TRUE(proxy.post(2));
  EXPECT_TRUE(proxy.post(3));  // queued behind the exit: dropped
  loop.run();
  EXPECT_EQ(handled, 2);
  EXPECT_FALSE(proxy.post(4));
  EXPECT_FALSE(EventLoop<int>::Proxy().post(5));  // a proxy of no loop
}

// A handler that runs a nested loop (as a modal dialog does) must not see
// events posted meanwhile; they come after it, in order.
TEST(EventLoopTest, DrainIsHeldWhileAModalRuns) {
  std::vector<int> seen;
  std::vector<int> seen_inside_modal;
  bool in_modal = false;
  EventLoop<int>* loop_ptr = nullptr;
  std::thread poster;
  EventLoop<int> loop([&](int&& e) {
    if (in_modal) seen_inside_modal.push_back(e);
    seen.push_back(e);
    if (e == 1) {
      EventLoop<int>::Hold hold(*loop_ptr);
      in_modal = true;
      GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
      poster = std::thread([proxy = loop_ptr->proxy()] {
        for (int i = 10; i < 15; ++i) proxy.post(i);
      });
      poster.join();
      // Let the nested loop spin a while: a drain would run now if not held.
      g_timeout_add(
          100,
          [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          nested);
      g_main_loop_run(nested);
      g_main_loop_unref(nested);
      in_modal = false;
    }
    return e == 14;
  });
  loop_ptr = &loop;
  auto proxy = loop.proxy();
  proxy.post(1);
  proxy.post(2);
  loop.run();
  EXPECT_TRUE(seen_inside_modal.empty());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 10, 11, 12, 13, 14}));
}

}  // namespace
}  // namespace zav_launcher_ui
