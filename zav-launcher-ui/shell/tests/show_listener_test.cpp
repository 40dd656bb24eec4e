/*
 * Sends six requests, one after another, from a client thread to a listener on a real unix socket
 * and counts how often its callback runs on the test thread, which iterates the main context.
 */
#include "zav-launcher-ui/shell/show_listener.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "testkit/cpp/temp_dir.h"

namespace zav_launcher_ui {
namespace {

int listen_at(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  if (listen(fd, 8) != 0) return -1;
  return fd;
}

void send_request(const std::string& path, const std::string& text) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  // Limits the read below to five seconds, so a listener that never closes cannot hang the client
  // thread.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    (void)!write(fd, text.data(), text.size());
    // Ends the stream, so the listener reads zero bytes after "show" or the empty text instead of
    // waiting for more.
    shutdown(fd, SHUT_WR);
    char c;
    (void)!read(fd, &c, 1);  // the listener closes when it has read the request
  }
  close(fd);
}

TEST(ShowListenerTest, OnlyAShowLineShows) {
  zav_testkit::TempDir dir;
  const std::string path = (dir.path() / "TarvenholtLauncher.Show").string();
  const int fd = listen_at(path);
  ASSERT_GE(fd, 0);
  int shows = 0;
  auto listener = ShowListener::watch(fd, [&] { ++shows; });
  ASSERT_TRUE(listener);
  bool done = false;
  std::thread client([&] {
    // Only the first and the last text are exactly one show line, which gives the 2 expected
    // below.
    for (const char* text : {"show\n", "shw\n", "show", "show\nextra\n", "", "show\n"}) {
      send_request(path, text);
    }
    done = true;
  });
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  client.join();
  // Runs whatever is still queued, so that a surplus call would be counted before the check.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(shows, 2);
}

}  // namespace
}  // namespace zav_launcher_ui
