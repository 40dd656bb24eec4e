/*
 * Checks the command line built for a worker and what start_worker does to the launcher's state,
 * its page and its ports. The argument test calls worker_arguments directly with a table of
 * actions. The others go through LauncherHarness, whose ports record the spawn, the thread job,
 * the page events and the reports, so no worker process is needed. The refusal table breaks one
 * precondition after another and expects the same text in the state, the snapshot and the result.
 */
#include "zav-launcher-ui/runs/worker_start.h"

#include <gtest/gtest.h>

#include "testkit/cpp/installed_root.h"
#include "testkit/cpp/launcher_harness.h"

namespace zav_launcher_ui {
namespace {

using nlohmann::json;
using zav_testkit::LauncherHarness;
using Args = std::vector<std::string>;

TEST(WorkerArguments, SixActionsSpeedLimitAndClientArguments) {
  DistributionInfo dist{"https://h.example/", "live", "key", {}, std::nullopt};
  struct Case {
    Action action;
    std::uint32_t kibps;
    std::vector<std::string> client_args;
    Args expected;
  };
  // The vectors are compared whole, so the order of the flags counts: the speed limit comes last
  // for install and update but before --full for repair. Rollback, play and status are given 2048
  // and must leave it out. Without client arguments the flag is still followed by an empty string,
  // and two arguments become one joined by a space.
  const Case cases[] = {
      {Action::Install,
       0,
       {},
       {"--worker", "install", "--root", "/r", "--base-url", "https://h.example/", "--channel",
        "live", "--public-key", "/d/distribution.pub", "--client-args", "", "--progress-mb", "1"}},
      {Action::Install,
       1024,
       {"a"},
       {"--worker", "install", "--root", "/r", "--base-url", "https://h.example/", "--channel",
        "live", "--public-key", "/d/distribution.pub", "--client-args", "a", "--progress-mb", "1",
        "--max-kbps", "1024"}},
      {Action::Install,
       0,
       {"127.0.0.1", "7777"},
       {"--worker", "install", "--root", "/r", "--base-url", "https://h.example/", "--channel",
        "live", "--public-key", "/d/distribution.pub", "--client-args", "127.0.0.1 7777",
        "--progress-mb", "1"}},
      {Action::Update, 0, {}, {"--worker", "update", "--root", "/r", "--progress-mb", "1"}},
      {Action::Update,
       51200,
       {},
       {"--worker", "update", "--root", "/r", "--progress-mb", "1", "--max-kbps", "51200"}},
      {Action::Repair, 0, {}, {"--worker", "repair", "--root", "/r", "--full"}},
      {Action::Repair,
       2048,
       {},
       {"--worker", "repair", "--root", "/r", "--max-kbps", "2048", "--full"}},
      {Action::Rollback, 2048, {}, {"--worker", "rollback", "--root", "/r"}},
      {Action::Play, 2048, {}, {"--worker", "play", "--root", "/r"}},
      {Action::Status, 2048, {}, {"--worker", "status", "--root", "/r", "--json"}},
  };
  for (const auto& c : cases) {
    // The inputs hold a pointer to dist, so the client arguments are set before the list is built.
    // The install mode keeps its default, which adds no --reset.
    dist.client_args = c.client_args;
    WorkerArgumentInputs inputs{"/r", &dist, "/d/distribution.pub", c.kibps};
    EXPECT_EQ(worker_arguments(c.action, inputs), c.expected)
        << action_name(c.action) << " " << c.kibps;
  }
}

class StartWorker : public ::testing::Test {
 protected:
  // Gives the tests an installed root and a distribution, the state in which the actions started
  // below are accepted.
  void SetUp() override {
    root = h.with_installed_root();
    h.with_distribution();
  }
  LauncherHarness h;
  std::string root;
};

TEST_F(StartWorker, StartsTheOwnExecutableAndRecordsTheRun) {
  // Stale values are set first, so the checks below show that a successful start clears the error
  // and the paused action.
  h.state.error = "old error";
  h.state.run.paused_action = Action::Install;
  h.state.prefs.max_kibps = 1024;
  start_worker(h.state, Action::Install);

  ASSERT_EQ(h.processes.spawned.size(), 1u);
  const zav_launcher_platform::ChildCommand& command = h.processes.spawned[0];
  EXPECT_EQ(command.executable, h.state.exe_path);
  // An entry without a value tells the process port to remove the variable; a missing entry would
  // let the child inherit it.
  EXPECT_EQ(command.environment,
            (decltype(command.environment){{"ZAV_LAUNCHER_LOCK", std::nullopt},
                                           {"ZAV_LAUNCHER_TRAY", std::nullopt}}));
  EXPECT_FALSE(command.own_session);
  EXPECT_TRUE(command.end_with_parent);
  const auto pub = h.dir() / "data" / "distribution.pub";
  EXPECT_EQ(command.arguments,
            (Args{"--worker", "install", "--root", root, "--base-url", "https://releases.example/",
                  "--channel", "live", "--public-key", pub.string(), "--client-args", "127.0.0.1 1",
                  "--progress-mb", "1", "--max-kbps", "1024"}));
  // The worker is given only the path of the key, so the file has to be written by the time it is
  // spawned.
  EXPECT_EQ(zav_testkit::read_text(pub.string()), "untrusted comment: k\nRWQ=");
  // The supervisor goes to the thread port as one detached job.
  EXPECT_EQ(h.threads.jobs.size(), 1u);

  ASSERT_TRUE(h.state.run.current.has_value());
  // The counter is raised before it is used, so the first run has id 1, not 0.
  EXPECT_EQ(h.state.run.current->id, 1u);
  EXPECT_EQ(h.state.run.current->action, Action::Install);
  EXPECT_FALSE(h.state.error);
  EXPECT_FALSE(h.state.run.paused_action);
  // One snapshot and no result event: the result of an accepted action comes when its run ends.
  EXPECT_EQ(h.page.types(), (Args{"snapshot"}));
  // The snapshot must be made after the current run is recorded, or the page would not show the
  // action as busy.
  EXPECT_EQ(h.page.last_snapshot()["busy_action"], "install");
  EXPECT_EQ(h.calls, (Args{"publish_report_context"}));
}

// A status run only looks, so a paused update must survive it; starting the update itself then
// clears the record.
TEST_F(StartWorker, StatusKeepsThePausedActionAndRunsAreNumbered) {
  h.state.run.paused_action = Action::Update;
  start_worker(h.state, Action::Status);
  EXPECT_EQ(h.state.run.paused_action, Action::Update);
  EXPECT_EQ(h.state.run.current->id, 1u);
  // Stands in for the end of the first run. The counter is left alone, so the next run gets id 2.
  h.state.run.current.reset();
  start_worker(h.state, Action::Update);
  EXPECT_FALSE(h.state.run.paused_action);
  EXPECT_EQ(h.state.run.current->id, 2u);
}

// Each case spoils one precondition, and one spoils two to fix which is reported. A refusal must
// leave no run behind and tell the page why.
TEST_F(StartWorker, RefusalsInTheirOrder) {
  struct Case {
    std::string name;
    Action action;
    std::function<void(LauncherHarness&)> arrange;
    std::string expected;
  };
  const std::string bare = (h.dir() / "empty").string();
  const Case cases[] = {
      {"no root", Action::Status, [](LauncherHarness& x) { x.state.root.reset(); },
       "choose an installation folder in Settings"},
      {"folder rule", Action::Install,
       [](LauncherHarness& x) { x.config.folder_error = "folder is bad"; }, "folder is bad"},
      {"folder rule before state", Action::Update,
       [&](LauncherHarness& x) {
         // Two faults at once: the folder is not installed and also breaks the folder rule. The
         // rule's text wins because start_worker checks it first.
         x.state.root = bare;
         x.config.folder_error = "folder is bad";
       },
       "folder is bad"},
      {"not installed", Action::Repair, [&](LauncherHarness& x) { x.state.root = bare; },
       bare + " is not installed; run install"},
      {"trust", Action::Play,
       [](LauncherHarness& x) { x.config.trust_error = "installation does not match"; },
       "installation does not match"},
      {"install without distribution", Action::Install,
       [](LauncherHarness& x) { x.state.distribution.reset(); }, "distribution is not configured"},
      {"no data folder", Action::Install,
       [](LauncherHarness& x) { x.state.settings_path = "launcher-ui.json"; },
       "settings file has no directory"},
      {"key not written", Action::Install,
       [](LauncherHarness& x) { x.config.pub_error = "distribution.pub: disk full"; },
       "distribution.pub: disk full"},
      {"spawn", Action::Rollback,
       [](LauncherHarness& x) {
         // The port's text comes back with "start rollback: " in front, so the page names the
         // action that failed.
         x.processes.spawn_error = "No such file or directory (os error 2)";
       },
       "start rollback: No such file or directory (os error 2)"},
      {"no pipe", Action::Status, [](LauncherHarness& x) { x.processes.with_pipe = false; },
       "worker stdout unavailable"},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case keeps the counters, events and reports of one refusal out of
    // the next.
    LauncherHarness x;
    std::filesystem::create_directories(bare);
    x.state.root = root;
    x.with_distribution();
    // With a reporter in place, an empty report list means that no report was made, not that there
    // was nowhere to send it.
    x.with_crash_reporter();
    // Runs last so that it can undo the valid setup above.
    c.arrange(x);
    start_worker(x.state, c.action);
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(x.state.run.current);
    // Ids are handed out after the last refusal, so a refused start uses none up.
    EXPECT_EQ(x.state.run.counter, 0u);
    EXPECT_EQ(x.state.error, c.expected);
    ASSERT_FALSE(x.page.events.empty());
    EXPECT_EQ(x.page.events[0]["type"], "snapshot");
    EXPECT_EQ(x.page.events[0]["state"]["error"], c.expected);
    // A refused status shows up as an error in the snapshot alone; the other actions also get a
    // result event with exit 1, as if a worker had run and failed.
    if (c.action == Action::Status) {
      EXPECT_EQ(x.page.types(), (Args{"snapshot"}));
    } else {
      ASSERT_EQ(x.page.events.size(), 2u);
      EXPECT_EQ(x.page.events[1], (json{{"type", "result"},
                                        {"action", action_name(c.action)},
                                        {"exit", 1},
                                        {"fields", {{"message", c.expected}}}}));
    }
    // Of these refusals only the failed spawn is sent to the crash reporter; the others are
    // answered on the page.
    if (c.name == "spawn") {
      ASSERT_EQ(x.reports.size(), 1u);
      EXPECT_EQ(x.reports[0].kind, "operation");
      EXPECT_EQ(x.reports[0].message, c.expected);
      EXPECT_EQ(x.reports[0].tags,
                (std::map<std::string, std::string>{{"action", "rollback"}, {"class", "unknown"}}));
    } else {
      EXPECT_TRUE(x.reports.empty());
    }
    // Without a pipe the child is already running and has to be killed. In the other cases no
    // child was ever started.
    EXPECT_EQ(*x.processes.kills, c.name == "no pipe" ? 1 : 0);
  }
  std::filesystem::remove_all(bare);
}

}  // namespace
}  // namespace zav_launcher_ui
