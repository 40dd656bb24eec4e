/*
 * Runs a control server on a real unix socket, with a client thread that writes three lines in one
 * go while the test thread iterates the main context and compares the answers with the expected
 * order.
 */
#include "testkit/window_control/control_server.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "testkit/cpp/temp_dir.h"

namespace zav_testkit {
namespace {

// Sends lines from a client thread and collects the answers.
TEST(ControlServerTest, AnswersEachLineInOrderIncludingLateAnswers) {
  zav_testkit::TempDir dir;
  const auto path = dir.path() / "control";
  // Holds the reply of the "later" line, so that it can be answered after its handler has
  // returned.
  std::function<void(std::string)> late;
  auto server = ControlServer::listen(path, [&](std::string_view verb, std::string_view arg,
                                                std::function<void(std::string)> reply) {
    if (verb == "later") {
      late = std::move(reply);
      return;
    }
    reply(std::string(verb) + ":" + std::string(arg));
  });
  ASSERT_TRUE(server) << server.error();

  std::string answers;
  bool done = false;
  std::thread client([&] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "eval 1 + 1\nlater\nwindow\n";
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buffer[256];
    // Every answer ends in a newline, so three newlines mean that all three requests were
    // answered.
    while (std::count(answers.begin(), answers.end(), '\n') < 3) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      answers.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    done = true;
  });
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    // The held reply goes out only once the client has the answer to "window", which was sent
    // after "later".
    if (late && answers.find("window:") != std::string::npos) {
      late("late");
      late = nullptr;
    }
    g_usleep(1000);
  }
  client.join();
  // The first space splits verb from argument, so "eval 1 + 1" arrives as "eval" and "1 + 1", and
  // "window" has an empty argument.
  EXPECT_EQ(answers, "eval:1 + 1\nwindow:\nlate\n");
}

}  // namespace
}  // namespace zav_testkit
