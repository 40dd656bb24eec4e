/*
 * Proves what a crash leaves behind by crashing real child processes, since a fatal error on the
 * main thread ends the process with status 101. run_child starts FatalHookChild with a role and,
 * through the environment, the settings path and channel; the child installs the hook and fails as
 * told. The parent then reads the wait status, the captured output and the spool folder. Consent
 * has to be written before the child runs, because the hook reads it when the error happens. The
 * hook body and the uninstall cleanup are also called directly in this process.
 */
#include "zav-launcher-ui/crash/fatal_hook.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "testkit/cpp/child_role.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-ui/crash/crash_data.h"
#include "zav-launcher-ui/identity/build_identity.h"
#include "zav-launcher/report/consent.h"
#include "zav-launcher/report/crash_reporter.h"
#include "zav-launcher/report/spool.h"

namespace zav_launcher_ui {
namespace {

namespace fs = std::filesystem;
namespace zl = zav_launcher;
using nlohmann::json;

const std::string kId = "0123456789abcdef0123456789abcdef";

[[noreturn]] void throw_escaping() { throw std::runtime_error("escaped"); }
// An exception cannot leave a noexcept function, so this call ends in std::terminate. A plain
// throw from the test body would by default be caught by GoogleTest instead.
void call_without_exceptions() noexcept { throw_escaping(); }

// The body of every child process below; its role picks the failure.
ZAV_CHILD_ROLE(FatalHookChild, Run) {
  const std::string role = zav_testkit::child_role();
  std::optional<std::string> channel;
  if (const char* c = std::getenv("ZAV_TEST_CHANNEL")) channel = c;
  ASSERT_TRUE(install_crash_hook(std::getenv("ZAV_TEST_SETTINGS"), channel));
  if (role == "fatal") zl::fatal_error("boom in C:\\Users\\bob\\x");
  if (role == "terminate") call_without_exceptions();
  // Failed work makes run_thread_work return false, whether it called fatal_error or threw, and
  // the thread then ends normally, so join returns and the main thread can go on to its print.
  if (role == "thread") {
    std::thread first(
        [] { EXPECT_FALSE(zl::run_thread_work([] { zl::fatal_error("thread boom"); })); });
    first.join();
    std::thread second([] {
      EXPECT_FALSE(zl::run_thread_work([] { throw std::runtime_error("thread threw"); }));
    });
    second.join();
    EXPECT_TRUE(zl::run_thread_work([] {}));
    std::printf("main goes on\n");
    std::fflush(stdout);
  }
}

class FatalHookTest : public ::testing::Test {
 protected:
  fs::path settings() const { return dir_ / "data" / "launcher-ui.json"; }
  fs::path spool() const { return dir_ / "data" / "crash-spool"; }
  void consent(bool enabled) {
    ASSERT_TRUE(
        zl::save_consent(zl::Consent{enabled, kId, 1}, dir_ / "data" / "crash-reporting.json"));
  }

  // Runs one child; gives its wait status.
  int run_child(const std::string& role, std::optional<std::string> channel = "live") {
    child_ = std::make_unique<zav_testkit::SelfExec>(
        "FatalHookChild.Run", role,
        std::map<std::string, std::optional<std::string>>{
            {"ZAV_TEST_SETTINGS", settings().string()}, {"ZAV_TEST_CHANNEL", channel}});
    // This is a raw wait status: WIFEXITED has to hold before WEXITSTATUS means anything.
    return child_->wait();
  }

  std::vector<json> spooled() const {
    std::vector<json> events;
    for (const auto& path : zl::list_spool(spool()))
      events.push_back(json::parse(zav_testkit::slurp(path)));
    return events;
  }

  zav_testkit::TempDir dir_{"zav-fatal-hook"};
  std::unique_ptr<zav_testkit::SelfExec> child_;
};

TEST_F(FatalHookTest, MainThreadFatalErrorSpoolsOneEventAndExits101) {
  consent(true);
  const int status = run_child("fatal");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 101);
  // Standard error shows the message with the user name in it; the spooled copy checked below has
  // the name replaced.
  EXPECT_NE(child_->err().find("zav-launcher: fatal error: boom in C:\\Users\\bob\\x at "),
            std::string::npos)
      << child_->err();

  const auto events = spooled();
  ASSERT_EQ(events.size(), 1u);
  const json& event = events[0];
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["source"], "launcher");
  EXPECT_EQ(event["message"], "boom in C:\\Users\\<user>\\x");
  EXPECT_EQ(event["exception"]["type"], "panic");
  EXPECT_EQ(event["environment"], "live");
  EXPECT_EQ(event["install_id"], kId);
  // The identity --self-check prints, not a fallback of the core's.
  const json identity = json::parse(identity_line());
  const std::string release = "zav-launcher@" + identity["version"].get<std::string>() + "." +
                              identity["commit"].get<std::string>().substr(0, 12);
  EXPECT_EQ(event["release"], release);
  EXPECT_EQ(event["context"]["launcher_version"], release);
  EXPECT_FALSE(event["context"].contains("channel"));
  const std::string location = event["tags"]["location"];
  EXPECT_NE(location.find("crash/tests/fatal_hook_test.cpp:"), std::string::npos) << location;
  EXPECT_EQ(location.find(ZAV_SOURCE_DIR), std::string::npos)
      << "the builder's path is compiled in";

  // The stack names this launcher's own functions.
  bool own_frame = false;
  // The module name is required of every frame, but a single in_app function from the launcher's
  // namespace is enough, since other frames may belong to libraries.
  for (const json& frame : event["exception"]["frames"]) {
    EXPECT_EQ(frame["module"], "zav-launcher");
    if (frame["in_app"] == true &&
        frame["function"].get<std::string>().starts_with("zav_launcher")) {
      own_frame = true;
    }
  }
  EXPECT_TRUE(own_frame) << event["exception"]["frames"].dump(1);
}

TEST_F(FatalHookTest, ConsentOffOrMissingSpoolsNothing) {
  // The order matters: the first pass has no consent file at all, the second has one that says no.
  // Reversed, the file would still be there for the missing case.
  for (bool with_file : {false, true}) {
    if (with_file) consent(false);
    const int status = run_child("fatal");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_NE(child_->err().find("zav-launcher: fatal error: boom"), std::string::npos);
    EXPECT_FALSE(fs::exists(spool()));
  }
}

TEST_F(FatalHookTest, TerminateTakesTheSamePathWithoutAChannel) {
  consent(true);
  // With a nullopt channel the environment must be null, and the message is the what() text of the
  // exception that escaped.
  const int status = run_child("terminate", std::nullopt);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 101);
  const auto events = spooled();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "escaped");
  EXPECT_TRUE(events[0]["environment"].is_null());
}

TEST_F(FatalHookTest, AFailureOnAnotherThreadEndsOnlyThatThreadsWork) {
  consent(true);
  const int status = run_child("thread");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << child_->out() << child_->err();
  EXPECT_NE(child_->out().find("main goes on"), std::string::npos);
  std::vector<std::string> messages;
  for (const json& event : spooled()) messages.push_back(event["message"]);
  // Sorted so that the comparison does not depend on the order in which the spool lists its
  // events.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"thread boom", "thread threw"}));
  EXPECT_NE(child_->err().find("fatal error: thread threw"), std::string::npos);
}

TEST_F(FatalHookTest, HookBodyFallsBackToTheLocationAndAlwaysCallsThePreviousHook) {
  int previous_calls = 0;
  FatalErrorHook hook{dir_ / "data" / "crash-reporting.json", spool(), std::nullopt,
                      [&](const zl::FatalErrorInfo&) { ++previous_calls; }};
  // The empty stack yields no frames, which forces the fallback to file and line. payload_is_text
  // is false, so the message becomes "panic" although the payload is empty.
  zl::FatalErrorInfo info{"", "C:\\Users\\bob\\src\\main.cpp", 9, false, {}};

  fatal_error_hook(hook, info);  // no consent file
  EXPECT_EQ(previous_calls, 1);
  EXPECT_FALSE(fs::exists(spool()));

  consent(true);
  fatal_error_hook(hook, info);
  EXPECT_EQ(previous_calls, 2);
  auto events = spooled();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "panic");
  // spool_fatal_event hands the location over with the user name still in it, so this checks that
  // the name is gone by the time the event is stored.
  EXPECT_EQ(events[0]["tags"]["location"], "C:\\Users\\<user>\\src\\main.cpp:9");
  EXPECT_EQ(events[0]["exception"]["frames"],
            json::parse(R"([{"file":"C:\\Users\\<user>\\src\\main.cpp","in_app":true,"line":9,)"
                        R"("module":"zav-launcher","offset":"0x0"}])"));

  // The same empty payload now counts as text and stays empty. The earlier event is deleted before
  // the call, so at(0) is the new one.
  info.payload_is_text = true;
  fs::remove_all(spool());
  fatal_error_hook(hook, info);
  EXPECT_EQ(spooled().at(0)["message"], "");

  // A spool that cannot be written still reaches the previous hook.
  zav_testkit::TempDir other;
  // A regular file stands where the spool's parent folder should be, so no event can be stored.
  // This is the fourth call of the hook body, and the count must still reach 4.
  std::ofstream(other / "file") << "x";
  hook.spool_dir = other / "file" / "crash-spool";
  fatal_error_hook(hook, info);
  EXPECT_EQ(previous_calls, 4);
}

TEST_F(FatalHookTest, NoHookWithoutADataFolder) {
  // A bare file name gives no data folder, so the call reports false and this test process keeps
  // the hook it had.
  EXPECT_FALSE(install_crash_hook("launcher-ui.json", std::nullopt));
}

TEST_F(FatalHookTest, UninstallQueryRemovesTheCrashData) {
  consent(true);
  ASSERT_TRUE(zl::spool_event(spool(), json{{"source", "launcher"}}));
  fs::create_directories(dir_ / "data" / "crash-sent");
  // An empty list means that nothing resisted removal. The data folder itself has to remain,
  // because is_empty throws when the path does not exist.
  EXPECT_TRUE(crash_data_paths(settings()).empty());
  EXPECT_TRUE(fs::is_empty(dir_ / "data"));
}

}  // namespace
}  // namespace zav_launcher_ui
