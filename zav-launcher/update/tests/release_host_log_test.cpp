// The crash sweep counts what a clean run fetched from the release host's
// log; the lines of a killed run must be in it before the count starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/release_host/release_host.h"

namespace zav_launcher {
namespace {

// A client killed in the middle of a response has its line in the settled
// log however late nginx gets to it: the wait is on nginx closing the
// connection, not on the log standing still for a while.
TEST(ReleaseHostLog, AKilledClientsLineIsInTheSettledLog) {
  zav_testkit::TempDir tree("zav-log-tree");
  {
    std::ofstream big(tree / "big.bin", std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) big << block;
  }
  // Paced, so that the response is still being sent when the client dies.
  zav_testkit::ReleaseHost host(tree.path(), std::nullopt, "64k");
  const auto part = tree / "part";
  zav_testkit::ChildProcess client(
      {"curl", "-s", "-k", "-o", part.string(), host.base_url() + "big.bin"});
  // The response has begun: its first bytes have arrived.
  ASSERT_TRUE(zav_testkit::wait_for([&] {
    std::error_code ec;
    return std::filesystem::file_size(part, ec) > 0 && !ec;
  }));
  // nginx is held while the client dies, so no line can come before the wait.
  ASSERT_EQ(::kill(host.pid(), SIGSTOP), 0);
  client.stop();
  std::jthread resume([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(host.pid(), SIGCONT);
  });
  const auto log = host.settled_access_log();
  resume.join();
  const auto lines = std::ranges::count_if(log, [](const auto& e) { return e.path == "/big.bin"; });
  EXPECT_EQ(lines, 1) << zav_testkit::read_text(host.access_log_path().string());
}

}  // namespace
}  // namespace zav_launcher
