/*
 * Checks that one launcher at a time holds the lock file, that the lock passes to a successor
 * process without a gap, and that a second launcher can ask the first to show itself. Acquiring
 * answers on two levels: an error, or a success that is empty when the lock is taken. The
 * hand-over shares one open file, whose descriptor number travels in an environment variable. Test
 * and heir talk through marker files: adopted or refused gives the outcome, and stop lets the heir
 * end.
 */
#include "zav-launcher-platform/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/child_role.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-platform/child_process.h"
#include "zav-launcher-platform/show_socket.h"

namespace zav_launcher_platform {
namespace {

namespace fs = std::filesystem;

// Takes the lock and drops it again on return, so asking leaves nothing held. An error and a lock
// held elsewhere both answer false.
bool acquirable(const fs::path& path) {
  auto lock = acquire_single_instance(path);
  return lock && lock->has_value();
}

TEST(SingleInstance, SecondAcquireSeesTheFirst) {
  zav_testkit::TempDir dir("zav-instance");
  // The runtime folder does not exist yet; acquiring has to create it.
  const fs::path path = dir.path() / "runtime" / "TarvenholtLauncher.lock";
  auto first = acquire_single_instance(path);
  ASSERT_TRUE(first && first->has_value());
  // Both attempts come from one process, so the lock must belong to the open file. A classic POSIX
  // record lock belongs to the process and would be granted twice.
  auto second = acquire_single_instance(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value()) << "already exists";
  (*first)->release();
  EXPECT_TRUE(acquirable(path));
  EXPECT_TRUE(fs::exists(path)) << "never unlinked";

  EXPECT_EQ(instance_lock_path("/data/Brindlemoor").filename(), "TarvenholtLauncher.lock");
  // The link's target does not exist, so an open that followed the link could create a file there.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link.lock");
  EXPECT_FALSE(acquire_single_instance(dir.path() / "link.lock")) << "a planted link is an error";
}

TEST(SingleInstance, AdoptionTable) {
  zav_testkit::TempDir dir("zav-adopt");
  const fs::path path = dir.path() / "TarvenholtLauncher.lock";
  auto lock = acquire_single_instance(path);
  ASSERT_TRUE(lock && lock->has_value());
  // A second descriptor of the holder's open file, as a successor inherits it.
  const int inherited = ::dup((*lock)->native_handle());
  // Numbers 0 to 2 are the standard streams, which adoption refuses below.
  ASSERT_GE(inherited, 3);
  const std::string number = std::to_string(inherited);
  const int other_file = ::open((dir.path() / "other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);

  // The refused texts cover a minus sign, a non-number, empty text, 2^64 (one past the 64-bit
  // range), standard streams, surrounding spaces, a descriptor of another file and a number not
  // expected to be open. A refusal must leave the descriptor open, since the same number is
  // adopted further down.
  for (const std::string& refused : {std::string("-") + number, std::string("x"), std::string(""),
                                     std::string("18446744073709551616"), std::string("1"),
                                     std::string("0"), std::string(" ") + number, number + " ",
                                     std::to_string(other_file), std::string("99999")}) {
    EXPECT_FALSE(adopt_inherited_handle(refused, path)) << "'" << refused << "'";
  }
  // Another open description of the lock file does not hold the lock.
  const int stranger = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_FALSE(adopt_inherited_handle(std::to_string(stranger), path));
  ::close(stranger);
  ::close(other_file);

  // An explicit plus sign is accepted, unlike the minus sign and spaces above.
  auto adopted = adopt_inherited_handle("+" + number, path);
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_EQ(adopted->native_handle(), inherited);
  // dup leaves close-on-exec unset, so adoption must have set it.
  EXPECT_NE(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0) << "not passed on to later children";
  // Dropping the first holder may only close its descriptor. An explicit unlock would end the lock
  // for the adopted one too, as both share one open file.
  lock->reset();
  EXPECT_FALSE(acquirable(path)) << "the adopted descriptor keeps the lock";
  adopted->release();
  EXPECT_TRUE(acquirable(path));
}

TEST(SingleInstance, TakenVariableIsGone) {
  const zav_testkit::ScopedEnv taken("ZAV_TEST_TAKEN", "7");
  EXPECT_EQ(take_environment_variable("ZAV_TEST_TAKEN"), "7");
  EXPECT_EQ(std::getenv("ZAV_TEST_TAKEN"), nullptr);
  EXPECT_EQ(take_environment_variable("ZAV_TEST_TAKEN"), std::nullopt);
}

// Roles of the hand-over test, run as children of this test binary.
ZAV_CHILD_ROLE(SingleInstance, HandOverRole) {
  const std::string role = zav_testkit::child_role();
  const fs::path dir = std::getenv("ZAV_TEST_DIR");
  const fs::path path = dir / "TarvenholtLauncher.lock";
  if (role == "holder") {
    auto lock = acquire_single_instance(path);
    ASSERT_TRUE(lock && lock->has_value());
    ChildCommand heir;
    heir.executable = fs::read_symlink("/proc/self/exe");
    heir.arguments = {"--gtest_filter=SingleInstance.HandOverRole"};
    // The descriptor keeps its number in the heir.
    heir.environment = {{zav_testkit::kChildRoleVariable, "heir"},
                        {kLockHandoverVariable, std::to_string((*lock)->native_handle())}};
    heir.inherited_descriptor = (*lock)->native_handle();
    auto child = ChildProcess::spawn(heir);
    ASSERT_TRUE(child);
    // The heir has to outlive this process, so the handle lets go of it before leaving scope.
    child->detach();
    return;  // the holder ends; its own descriptor closes with it
  }
  ASSERT_EQ(role, "heir");
  // Taking the variable also removes it, so the heir's own children do not inherit a stale number.
  auto value = take_environment_variable(kLockHandoverVariable);
  ASSERT_TRUE(value);
  auto adopted = adopt_inherited_handle(*value, path);
  // The test is not the heir's parent and cannot read its exit status, hence the file. The adopted
  // lock stays in scope during the wait below and is thus held until stop appears.
  zav_testkit::write_text((dir / (adopted ? "adopted" : "refused")).string(), "");
  // Bounded, so a failed test leaves no process behind for long.
  zav_testkit::wait_for([&] { return fs::exists(dir / "stop"); });
}

TEST(SingleInstance, HandOverKeepsTheLock) {
  zav_testkit::TempDir dir("zav-handover");
  const fs::path path = dir.path() / "TarvenholtLauncher.lock";
  zav_testkit::SelfExec holder("SingleInstance.HandOverRole", "holder",
                               {{"ZAV_TEST_DIR", dir.path().string()}});
  // This waits for the holder alone. The heir may still be starting, so the marker files are
  // awaited separately.
  const int status = holder.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << holder.out();
  ASSERT_TRUE(zav_testkit::wait_for(
      [&] { return fs::exists(dir.path() / "adopted") || fs::exists(dir.path() / "refused"); }));
  ASSERT_TRUE(fs::exists(dir.path() / "adopted"));
  EXPECT_FALSE(acquirable(path)) << "the heir holds the lock after the holder ended";
  // Asked again because a failed attempt must not disturb the heir's lock.
  EXPECT_FALSE(acquirable(path));
  zav_testkit::write_text((dir.path() / "stop").string(), "");
  EXPECT_TRUE(zav_testkit::wait_for([&] { return acquirable(path); }));
}

TEST(ShowSocket, SecondLauncherAsksTheFirstToShow) {
  zav_testkit::TempDir dir("zav-show");
  const fs::path path = show_socket_path(dir.path());
  EXPECT_EQ(path.filename(), "TarvenholtLauncher.Show");
  EXPECT_FALSE(activate_existing_instance(path)) << "no window yet";

  // An ordinary file at this path would make binding a socket fail, so listen has to clear it away
  // first.
  zav_testkit::write_text(path.string(), "stale");  // left by a launcher that died
  auto listener = ShowListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().message();
  // With no request pending the call must answer at once instead of waiting.
  EXPECT_FALSE(listener->take_show_request()) << "nobody asked";
  EXPECT_TRUE(activate_existing_instance(path));
  EXPECT_TRUE(listener->take_show_request());
  EXPECT_NE(::fcntl(listener->native_handle(), F_GETFD) & FD_CLOEXEC, 0);

  *listener = ShowListener();
  // Replacing the listener with an empty one must take the socket file along, so that a later
  // launcher finds nobody to ask.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(activate_existing_instance(path));
}

}  // namespace
}  // namespace zav_launcher_platform
