// A child started to end with its parent: this test binary runs itself as the
// child, which ties its life to its starter and then waits to be ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "testkit/cpp/self_exec.h"
#include "zav-launcher-platform/fd_io.h"
#include "zav-launcher-platform/piped_child.h"
#include "zav-launcher-platform/process_signals.h"

namespace zav_launcher_platform {
namespace {

constexpr std::uint32_t kKilled = 0xC000013Au;

// The child's part: ties itself to its starter, says so, and waits forever.
[[noreturn]] void follow_parent() {
  end_with_parent();
  const bool left = std::getenv(kParentVariable) == nullptr;
  (void)write_all(1, left ? "ready\n" : "variable kept\n");
  for (;;) ::pause();
}

ChildCommand follower(const std::string& test) {
  ChildCommand command;
  command.executable = "/proc/self/exe";
  command.arguments = {"--gtest_filter=ParentDeathTest." + test};
  command.environment[zav_testkit::kChildRoleVariable] = "follower";
  return command;
}

// Everything the child writes until its standard output closes.
std::string read_to_end(int fd) {
  std::string text;
  std::byte buffer[4096];
  for (;;) {
    auto n = read_some(fd, buffer);
    if (!n || *n == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// The signal comes when the starting thread ends, even though the process
// lives on: whoever starts workers must start them on a thread that lasts.
TEST(ParentDeathTest, AChildEndsWithTheThreadThatStartedIt) {
  if (zav_testkit::child_role() == "follower") follow_parent();
  ChildCommand command = follower("AChildEndsWithTheThreadThatStartedIt");
  command.end_with_parent = true;
  std::optional<PipedChild> started;
  std::string said;
  std::thread([&] {
    auto child = spawn_piped_child(command);
    ASSERT_TRUE(child);
    started = std::move(*child);
    // Wait until the child has tied itself, then let this thread end.
    std::byte buffer[4096];
    while (said.find("ready\n") == std::string::npos &&
           said.find("variable kept\n") == std::string::npos) {
      auto n = read_some(started->output.get(), buffer);
      if (!n || *n == 0) break;
      said.append(reinterpret_cast<const char*>(buffer), *n);
    }
  }).join();
  ASSERT_TRUE(started);
  ASSERT_NE(said.find("ready\n"), std::string::npos) << said;
  auto code = started->child.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kKilled);
}

// A starter that is gone before the child could tie itself sends no signal:
// the child finds another parent and ends at once.
TEST(ParentDeathTest, AChildWhoseStarterIsGoneEndsAtOnce) {
  if (zav_testkit::child_role() == "follower") follow_parent();
  ChildCommand command = follower("AChildWhoseStarterIsGoneEndsAtOnce");
  // Names a process that is not the child's parent (this test's own parent).
  command.environment[kParentVariable] = std::to_string(::getppid());
  auto child = spawn_piped_child(command);
  ASSERT_TRUE(child);
  const std::string said = read_to_end(child->output.get());
  auto code = child->child.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kKilled);
  EXPECT_EQ(said.find("ready"), std::string::npos) << said;
}

}  // namespace
}  // namespace zav_launcher_platform
