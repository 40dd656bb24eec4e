#include "zav-launcher-ui/runs/run_results.h"

#include <gtest/gtest.h>

#include "testkit/cpp/installed_root.h"
#include "testkit/cpp/launcher_harness.h"
#include "zav-launcher-ui/state/snapshot.h"
#include "zav-launcher-ui/worker/worker_line.h"

namespace zav_launcher_ui {
namespace {

using nlohmann::json;
using zav_testkit::LauncherHarness;
using Strings = std::vector<std::string>;

class FinishWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    root = h.with_installed_root();
    h.with_distribution();
    h.with_crash_reporter();
  }
  // A run as start_worker leaves it, without the start's own events.
  void begin(Action action, std::uint64_t id = 1) {
    h.state.run.counter = id;
    h.state.run.current =
        WorkerRun{std::nullopt, std::nullopt, std::make_shared<SharedChild>(), id, false, action};
  }
  static json result(Action action, int exit, json extra = json::object()) {
    extra["command"] = std::string(action_name(action));
    extra["exit"] = exit;
    return extra;
  }
  // The "result" event of a run, without "type".
  static json result_event(Action action, int exit, json fields) {
    return json{{"action", std::string(action_name(action))},
                {"exit", exit},
                {"fields", std::move(fields)},
                {"play", false}};
  }
  // The "result" event of a run that failed with `message` and no result.
  static json failure_event(Action action, const std::string& message) {
    return result_event(action, 1, {{"message", message}});
  }
  LauncherHarness h;
  std::string root;
};

TEST_F(FinishWorker, OutcomeTable) {
  struct Case {
    std::string name;
    Action action;
    std::optional<json> result;      // the result line, if any
    std::optional<std::string> bad;  // an output error, if any
    user_events::WorkerOutcome outcome;
    std::optional<json> result_event;  // the "result" event without "type", none for no event
    std::optional<std::string> error;  // the snapshot's error afterwards
    Strings spawned;                   // chained starts
    std::optional<std::string> report_class;
  };
  const Action U = Action::Update;
  const json activated = result(U, 0, {{"outcome", "activated"}, {"release", "r2"}});
  const json verification = result(
      Action::Repair, 3, {{"class", "verification"}, {"message", "files differ; run repair"}});
  const Case cases[] = {
      {"update ok", U, activated, {}, 0u, result_event(U, 0, activated), {}, {"status"}, {}},
      {"repair fails",
       Action::Repair,
       verification,
       {},
       3u,
       result_event(Action::Repair, 3, verification),
       {},
       {"status"},
       "verification"},
      {"usage not reported",
       Action::Install,
       result(Action::Install, 2, {{"class", "usage"}, {"message", "m"}}),
       {},
       2u,
       result_event(Action::Install, 2,
                    result(Action::Install, 2, {{"class", "usage"}, {"message", "m"}})),
       {},
       {"status"},
       {}},
      {"no message",
       Action::Rollback,
       result(Action::Rollback, 7),
       {},
       7u,
       result_event(Action::Rollback, 7, result(Action::Rollback, 7)),
       {},
       {"status"},
       "unknown"},
      {"no result", U, {}, {}, 0u, failure_event(U, kNoResult), kNoResult, {"status"}, "worker"},
      {"fatal exit", U, {}, {}, 101u, failure_event(U, kNoResult), kNoResult, {"status"}, {}},
      {"mismatch",
       U,
       result(U, 4),
       {},
       0u,
       failure_event(U, kResultMismatch),
       kResultMismatch,
       {"status"},
       "worker"},
      {"output error wins",
       Action::Play,
       result(Action::Play, 0),
       std::string(kLineTooLong),
       0u,
       failure_event(Action::Play, kLineTooLong),
       kLineTooLong,
       {"status"},
       "worker"},
      {"wait failed",
       Action::Play,
       {},
       {},
       std::string("worker process: No child processes (os error 10)"),
       failure_event(Action::Play, "worker process: No child processes (os error 10)"),
       "worker process: No child processes (os error 10)",
       {"status"},
       "worker"},
      {"status ok",
       Action::Status,
       result(Action::Status, 0, {{"outcome", "ok"}}),
       {},
       0u,
       {},
       {},
       {},
       {}},
      {"status fails",
       Action::Status,
       result(Action::Status, 3,
              {{"class", "state-corrupt"}, {"message", "state.json is damaged"}}),
       {},
       3u,
       {},
       "state.json is damaged",
       {},
       {}},
      {"status bad line",
       Action::Status,
       {},
       std::string("invalid worker result: x"),
       0u,
       {},
       "invalid worker result: x",
       {},
       "worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHarness x;
    x.state.root = root;
    x.with_crash_reporter();
    x.state.run.last_status = json{{"outcome", "ok"}, {"old", true}};
    x.state.run.counter = 1;
    x.state.run.current =
        WorkerRun{std::nullopt, std::nullopt, std::make_shared<SharedChild>(), 1, false, c.action};
    x.state.run.progress_percent = 40;
    if (c.result) x.line(1, "zav-launcher: result " + c.result->dump() + "\n");
    if (c.bad) x.output_error(1, *c.bad);
    EXPECT_FALSE(x.done(1, c.outcome));

    EXPECT_FALSE(x.state.run.progress_percent);
    const auto results = x.page.of_type("result");
    if (c.result_event) {
      ASSERT_EQ(results.size(), 1u);
      json expected = *c.result_event;
      expected["type"] = "result";
      EXPECT_EQ(results[0], expected);
      EXPECT_EQ(x.page.events[0]["type"], "result");
    } else {
      EXPECT_TRUE(results.empty());
    }
    EXPECT_EQ(x.page.events.back()["type"], "snapshot");
    // A status run shows its failure in the snapshot; after any other run the
    // chained status run's start clears it again, the "result" event carries it.
    if (c.action == Action::Status) {
      EXPECT_EQ(x.page.last_snapshot()["error"], c.error ? json(*c.error) : json(nullptr));
    } else if (c.error) {
      EXPECT_EQ(results.at(0)["fields"]["message"], *c.error);
    }
    EXPECT_EQ(x.spawned_commands(), c.spawned);
    if (c.report_class) {
      ASSERT_EQ(x.reports.size(), 1u);
      EXPECT_EQ(x.reports[0].tags.at("class"), *c.report_class);
      EXPECT_EQ(x.reports[0].tags.at("action"), action_name(c.action));
    } else {
      EXPECT_TRUE(x.reports.empty());
    }
    if (c.action == Action::Status) {
      if (c.name == "status ok") {
        EXPECT_EQ(x.state.run.last_status, c.result);
      } else {
        EXPECT_FALSE(x.state.run.last_status);
      }
    } else {
      EXPECT_EQ((*x.state.run.last_status)["old"], true);  // only status runs touch it
    }
  }
}

TEST_F(FinishWorker, CoreFailureShowsItsMessageInTheSnapshot) {
  h.state.root.reset();  // no chained status run: the final snapshot carries the error
  begin(Action::Repair);
  h.finish_with(result(Action::Repair, 3,
                       {{"class", "verification"}, {"message", "files differ; run repair"}}),
                3);
  EXPECT_EQ(h.page.types(), (Strings{"result", "snapshot"}));
  EXPECT_EQ(h.page.last_snapshot()["error"], "files differ; run repair");

  LauncherHarness x;
  x.state.run.counter = 1;
  x.state.run.current = WorkerRun{std::nullopt, std::nullopt,    std::make_shared<SharedChild>(), 1,
                                  false,        Action::Rollback};
  x.finish_with(result(Action::Rollback, 7), 7);
  EXPECT_EQ(x.page.last_snapshot()["error"], "launcher operation failed");
}

// What stands in the saved folder's way is read from the folder at every
// status run: a rescan drops what the player cleared, and a restart finds
// again what is still there.
TEST_F(FinishWorker, EveryStatusRunFindsTheFolderRefusalAgain) {
  const std::filesystem::path folder(root);
  const std::string key =
      zav_testkit::read_text((zav_testkit::publisher_key_dir() / "minisign.pub").string());
  h.state.distribution->public_key = key;
  // An installation that lost its records, holding a file of the player's
  // that a reset refuses to remove.
  std::filesystem::remove(folder / "state.json");
  std::filesystem::create_directories(folder / "versions" / "r1");
  zav_testkit::write_text((folder / "versions" / "r1" / "game.bin").string(), "x");
  std::filesystem::create_directories(folder / "logs");
  zav_testkit::write_text((folder / "logs" / "notes.txt").string(), "mine");
  const json lost = result(Action::Status, 3,
                           {{"class", "state-corrupt"},
                            {"message",
                             "state.json is missing in a non-empty root; only install "
                             "--reset recovers it"}});
  auto holds = [&](const std::string& name) {
    return root + " holds " + name + ", which the launcher did not make; move them out of " + root +
           " or choose an empty or new folder";
  };
  const std::string refusal = holds("logs/notes.txt");
  auto status_run = [&](LauncherHarness& x, const json& outcome, int exit) {
    x.state.run.counter += 1;
    x.state.run.current =
        WorkerRun{std::nullopt,        std::nullopt, std::make_shared<SharedChild>(),
                  x.state.run.counter, false,        Action::Status};
    x.finish_with(outcome, exit);
    x.settle_checks();
    return x.page.last_snapshot()["folder_refusal"];
  };

  EXPECT_EQ(status_run(h, lost, 3), refusal);
  {
    LauncherHarness restarted;
    restarted.state.root = root;
    restarted.with_distribution();
    restarted.state.distribution->public_key = key;
    EXPECT_EQ(status_run(restarted, lost, 3), refusal);
  }
  // The player moved the file out: a reset would go through.
  std::filesystem::remove(folder / "logs" / "notes.txt");
  EXPECT_EQ(status_run(h, lost, 3), nullptr);
  // An installation has nothing in its way.
  zav_testkit::write_text((folder / "notes.txt").string(), "mine");
  EXPECT_EQ(status_run(h, result(Action::Status, 0, {{"outcome", "ok"}}), 0), nullptr);
  EXPECT_EQ(status_run(h, lost, 3), holds("notes.txt"));
}

// The folder is listed off the loop: until its check answers, the page keeps
// what it showed and every action is answered; only the newest check of the
// saved folder counts.
TEST_F(FinishWorker, TheFolderRefusalArrivesOnceTheHeldCheckIsLetGo) {
  const std::filesystem::path folder(root);
  h.state.distribution->public_key =
      zav_testkit::read_text((zav_testkit::publisher_key_dir() / "minisign.pub").string());
  std::filesystem::remove(folder / "state.json");
  zav_testkit::write_text((folder / "notes.txt").string(), "mine");
  const json lost = result(
      Action::Status, 3,
      {{"class", "state-corrupt"}, {"message", "state.json is missing in a non-empty root"}});
  auto status_run = [&](const json& outcome, int exit) {
    begin(Action::Status, h.state.run.counter + 1);
    h.finish_with(outcome, exit);
  };
  const std::string refusal = root + " holds notes.txt, which the launcher did not make; move " +
                              "them out of " + root + " or choose an empty or new folder";

  status_run(lost, 3);
  // The check is held: the run's end is told, the refusal not yet.
  ASSERT_EQ(h.threads.jobs.size(), 1u);
  EXPECT_EQ(h.page.types(), Strings{"snapshot"});
  EXPECT_EQ(h.page.last_snapshot()["folder_refusal"], nullptr);
  EXPECT_EQ(h.page.last_snapshot()["error"], "state.json is missing in a non-empty root");
  // The page is answered meanwhile.
  h.send(Action::Settings);
  EXPECT_EQ(h.page.types(), (Strings{"snapshot", "snapshot"}));
  h.settle_checks();
  EXPECT_EQ(h.page.types(), (Strings{"snapshot", "snapshot", "snapshot"}));
  EXPECT_EQ(h.page.last_snapshot()["folder_refusal"], refusal);

  // A rescan keeps the refusal on show until its own check answers; the
  // older check's late answer is dropped.
  status_run(lost, 3);
  EXPECT_EQ(h.page.last_snapshot()["folder_refusal"], refusal);
  std::filesystem::remove(folder / "notes.txt");
  status_run(lost, 3);
  ASSERT_EQ(h.threads.jobs.size(), 2u);
  std::swap(h.threads.jobs[0], h.threads.jobs[1]);
  h.page.clear();
  h.settle_checks();
  EXPECT_EQ(h.page.types(), Strings{"snapshot"});
  EXPECT_EQ(h.page.last_snapshot()["folder_refusal"], nullptr);

  // A status that finds the installation drops a check under way.
  zav_testkit::write_text((folder / "notes.txt").string(), "mine");
  status_run(lost, 3);
  status_run(result(Action::Status, 0, {{"outcome", "ok"}}), 0);
  h.page.clear();
  h.settle_checks();
  EXPECT_TRUE(h.page.events.empty());
  EXPECT_EQ(h.state.run.folder_refusal, std::nullopt);
}

// An installation's own fault is status's to name, with its remedy: a file
// where the game needs a folder, beside a file of the player's in logs/, is
// no folder install refuses.
TEST_F(FinishWorker, AnInstallationShowsItsStatusErrorNotTheFolderRefusal) {
  const std::filesystem::path folder(root);
  h.state.distribution->public_key =
      zav_testkit::read_text((zav_testkit::publisher_key_dir() / "minisign.pub").string());
  std::filesystem::create_directories(folder / "logs");
  zav_testkit::write_text((folder / "logs" / "server.log").string(), "mine");
  zav_testkit::write_text((folder / "userdata").string(), "a file");
  const std::string message = (folder / "userdata").string() +
                              " is a file, not the folder the game needs there; move it elsewhere";
  begin(Action::Status, 1);
  h.finish_with(result(Action::Status, 1, {{"class", "other"}, {"message", message}}), 1);
  h.settle_checks();
  EXPECT_EQ(h.page.last_snapshot()["folder_refusal"], nullptr);
  EXPECT_EQ(h.page.last_snapshot()["error"], message);
  // The release as installed, never ready while the fault stands.
  EXPECT_EQ(h.page.last_snapshot()["installation_error"], message);
  EXPECT_EQ(h.page.last_snapshot()["installed"], true);
  EXPECT_EQ(h.page.last_snapshot()["ready"], false);
  EXPECT_EQ(h.page.last_snapshot()["channel"], "live");
  EXPECT_EQ(h.page.last_snapshot()["trusted"], true);
  // A lost trust key is the status run's fault to name too, with its remedy,
  // not another publisher's installation.
  std::filesystem::remove(folder / "trust" / "minisign.pub");
  begin(Action::Status, 2);
  h.finish_with(result(Action::Status, 3, {{"class", "state-corrupt"}, {"message", "no key"}}), 3);
  h.settle_checks();
  EXPECT_EQ(h.page.last_snapshot()["installation_error"], "no key");
  EXPECT_EQ(h.page.last_snapshot()["trusted"], true);
  EXPECT_EQ(h.page.last_snapshot()["folder_refusal"], nullptr);
  // The same folder without its records is no installation: a reset there
  // would refuse the player's file.
  zav_testkit::write_text((folder / "trust" / "minisign.pub").string(),
                          h.state.distribution->public_key);
  std::filesystem::remove(folder / "state.json");
  begin(Action::Status, 3);
  h.finish_with(result(Action::Status, 3, {{"class", "state-corrupt"}, {"message", "lost"}}), 3);
  h.settle_checks();
  EXPECT_EQ(h.page.last_snapshot()["installed"], false);
  EXPECT_EQ(h.page.last_snapshot()["installation_error"], nullptr);
  EXPECT_EQ(h.page.last_snapshot()["folder_refusal"],
            root + " holds logs/server.log, which the launcher did not make; move them " +
                "out of " + root + " or choose an empty or new folder");
}

// Until the folder's check answers after a failed status run, an installed
// game is never sent as none: the release on show stays, with the new
// failure; with nothing on show yet the snapshot says nothing is known. So
// does a first status run under way.
TEST_F(FinishWorker, UntilTheCheckAnswersAnInstalledGameIsNeverSentAsNone) {
  h.state.distribution->public_key =
      zav_testkit::read_text((zav_testkit::publisher_key_dir() / "minisign.pub").string());
  const json ok = result(Action::Status, 0,
                         {{"outcome", "ok"},
                          {"active", "r1"},
                          {"channel", "live"},
                          {"quick_check", {{"ok", true}}},
                          {"versions", {{"r1", {{"status", "good"}}}}}});
  const json fault =
      result(Action::Status, 1, {{"class", "other"}, {"message", "userdata is a file"}});
  // The last snapshot's members named in `expected`.
  auto shown = [&](const json& expected) {
    json members = json::object();
    for (const auto& [key, value] : expected.items()) members[key] = h.page.last_snapshot()[key];
    return members;
  };
  const json none = {{"installed", false}, {"installation_error", nullptr}};
  const json at_fault = {{"installed", true},
                         {"ready", false},
                         {"active", "r1"},
                         {"installation_error", "userdata is a file"},
                         {"installation_unknown", false}};

  begin(Action::Status, 1);
  EXPECT_EQ(build_snapshot(h.state)["installation_unknown"], true);
  h.finish_with(fault, 1);
  ASSERT_EQ(h.threads.jobs.size(), 1u);
  const json unknown = {{"installed", false}, {"installation_unknown", true}};
  EXPECT_EQ(shown(unknown), unknown);
  h.settle_checks();
  json recorded = at_fault;
  recorded["active"] = nullptr;  // the state document records none
  EXPECT_EQ(shown(recorded), recorded);

  begin(Action::Status, 2);
  h.finish_with(ok, 0);
  EXPECT_EQ(h.page.last_snapshot()["ready"], true);
  // A rescan that fails: the release stays on show while the check runs.
  begin(Action::Status, 3);
  EXPECT_EQ(build_snapshot(h.state)["installation_unknown"], false);
  h.finish_with(fault, 1);
  ASSERT_EQ(h.threads.jobs.size(), 1u);
  EXPECT_EQ(shown(at_fault), at_fault);
  // Another failure while a fault is on show names the new one at once.
  begin(Action::Status, 4);
  h.finish_with(result(Action::Status, 3, {{"class", "state-corrupt"}, {"message", "no key"}}), 3);
  json renamed = at_fault;
  renamed["installation_error"] = "no key";
  EXPECT_EQ(shown(renamed), renamed);
  h.settle_checks();
  renamed["active"] = nullptr;
  EXPECT_EQ(shown(renamed), renamed);

  // A folder with nothing of an installation in it, found after a failure
  // while a release was on show, is none once its check says so.
  begin(Action::Status, 5);
  h.finish_with(ok, 0);
  std::filesystem::remove_all(root);
  begin(Action::Status, 6);
  h.finish_with(fault, 1);
  EXPECT_EQ(shown(at_fault), at_fault);
  h.settle_checks();
  EXPECT_EQ(shown(none), none);
  EXPECT_EQ(h.page.last_snapshot()["installation_unknown"], false);
}

TEST_F(FinishWorker, StaleRunChangesNothing) {
  begin(Action::Update, 4);
  EXPECT_FALSE(h.done(3, 0u));
  EXPECT_TRUE(h.page.events.empty());
  ASSERT_TRUE(h.state.run.current);
  EXPECT_EQ(h.state.run.current->id, 4u);
  h.line(3, "zav-launcher: result {}\n");
  h.output_error(3, "late");
  EXPECT_FALSE(h.state.run.current->result);
  EXPECT_FALSE(h.state.run.current->output_error);
}

TEST_F(FinishWorker, PausedRun) {
  begin(Action::Install);
  h.state.run.current->paused = true;
  h.state.error = "x";
  h.state.window.quit_when_done = true;
  EXPECT_TRUE(h.done(1, 0xC000013Au));
  EXPECT_EQ(h.page.types(), (Strings{"paused", "snapshot"}));
  EXPECT_EQ(h.page.events[0], (json{{"type", "paused"}, {"action", "install"}}));
  EXPECT_EQ(h.page.last_snapshot()["paused_action"], "install");
  EXPECT_EQ(h.page.last_snapshot()["error"], nullptr);
  EXPECT_TRUE(h.processes.spawned.empty());
  EXPECT_EQ(h.calls, (Strings{"publish_report_context"}));

  LauncherHarness x;
  x.state.root = root;
  x.state.run.counter = 1;
  x.state.run.current = WorkerRun{std::nullopt, std::nullopt,  std::make_shared<SharedChild>(), 1,
                                  true,         Action::Update};
  EXPECT_FALSE(x.done(1, 0xC000013Au));
  EXPECT_EQ(x.page.types(), (Strings{"paused", "snapshot"}));
  EXPECT_EQ(x.spawned_commands(), (Strings{"status"}));
  EXPECT_EQ(x.state.run.paused_action, Action::Update);  // the status run keeps it
  EXPECT_TRUE(x.reports.empty());
}

TEST_F(FinishWorker, BackgroundUpdates) {
  struct Case {
    std::string name;
    json result;
    std::uint32_t exit;
    bool hidden;
    bool foreground;
    Strings notification;  // title, body; empty for none
    std::string err;       // standard error
  };
  const Case cases[] = {
      {"activated hidden",
       result(Action::Update, 0, {{"outcome", "activated"}, {"release", "r7"}}),
       0,
       true,
       false,
       {"Tarvenholt is up to date", "r7 is installed and ready to play."},
       ""},
      {"no release text",
       result(Action::Update, 0, {{"outcome", "activated"}, {"release", 7}}),
       0,
       false,
       false,
       {"Tarvenholt is up to date", "The update is installed and ready to play."},
       ""},
      {"window in front",
       result(Action::Update, 0, {{"outcome", "activated"}}),
       0,
       false,
       true,
       {},
       ""},
      {"up to date",
       result(Action::Update, 0, {{"outcome", "up-to-date"}}),
       0,
       true,
       false,
       {},
       ""},
      {"network",
       result(Action::Update, 4, {{"class", "network"}, {"message", "m"}}),
       4,
       true,
       false,
       {},
       "background update failed: exit code 4 "
       "{\"class\":\"network\",\"command\":\"update\",\"exit\":4,\"message\":\"m\"}\n"},
      {"needs launcher",
       result(Action::Update, 8, {{"class", "incompatible"}, {"message", "m"}}),
       8,
       true,
       false,
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHarness x;
    x.state.root = root;
    x.state.window.hidden = c.hidden;
    x.window.foreground = c.foreground;
    x.state.run.background = true;
    x.state.run.counter = 1;
    x.state.run.current = WorkerRun{std::nullopt, std::nullopt,  std::make_shared<SharedChild>(), 1,
                                    false,        Action::Update};
    zav_testkit::StderrCapture err;
    x.finish_with(c.result, c.exit);
    const std::string written = err.text();
    err.restore();
    EXPECT_EQ(written, c.err);
    EXPECT_FALSE(x.state.run.background);
    if (c.notification.empty()) {
      EXPECT_TRUE(x.notifications.shown.empty());
    } else {
      ASSERT_EQ(x.notifications.shown.size(), 1u);
      EXPECT_EQ(x.notifications.shown[0], std::make_pair(c.notification[0], c.notification[1]));
    }
    const bool succeeded = c.exit == 0;
    EXPECT_EQ(x.page.of_type("result").size(), succeeded ? 1u : 0u);
    EXPECT_EQ(x.state.launcher_update.required, c.exit == 8);
    EXPECT_EQ(std::count(x.calls.begin(), x.calls.end(), "spawn_launcher_download"),
              c.exit == 8 ? 1 : 0);
  }
}

TEST_F(FinishWorker, NotificationsPreferenceOffShowsNothing) {
  h.state.prefs.notifications = false;
  h.state.window.hidden = true;
  h.state.run.background = true;
  begin(Action::Update);
  h.finish_with(result(Action::Update, 0, {{"outcome", "activated"}}), 0);
  EXPECT_TRUE(h.notifications.shown.empty());
}

TEST_F(FinishWorker, PlayPressedDuringStatusChainsUpdateThenPlay) {
  begin(Action::Status);
  h.state.run.play_after_update = true;
  h.finish_with(result(Action::Status, 0, {{"outcome", "ok"}}), 0);
  EXPECT_EQ(h.spawned_commands(), (Strings{"update"}));
  EXPECT_TRUE(h.state.run.play_after_update);
  EXPECT_EQ(h.page.types(), (Strings{"snapshot"}));  // the update's start

  h.page.clear();
  h.finish_with(result(Action::Update, 0, {{"outcome", "up-to-date"}}), 0);
  EXPECT_EQ(h.spawned_commands(), (Strings{"update", "play"}));
  EXPECT_EQ(h.page.types(), (Strings{"result", "snapshot"}));
  EXPECT_EQ(h.page.events[0]["play"], true);
  EXPECT_FALSE(h.state.run.play_after_update);
  EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "restart_when_idle"), 0);

  h.page.clear();
  h.processes.game_running = true;
  h.finish_with(result(Action::Play, 0), 0);
  EXPECT_TRUE(h.state.run.game_running);
  EXPECT_EQ(h.spawned_commands(), (Strings{"update", "play", "status"}));
}

TEST_F(FinishWorker, GameAlreadyRunningStartsNeitherUpdateNorPlay) {
  h.processes.game_running = true;
  begin(Action::Status);
  h.state.run.play_after_update = true;
  h.finish_with(result(Action::Status, 0, {{"outcome", "ok"}}), 0);
  EXPECT_TRUE(h.processes.spawned.empty());
  EXPECT_FALSE(h.state.run.play_after_update);

  begin(Action::Update, 2);
  h.state.run.play_after_update = true;
  h.finish_with(result(Action::Update, 0), 0);
  EXPECT_TRUE(h.state.run.game_running);
  EXPECT_EQ(h.spawned_commands(), (Strings{"status"}));
}

TEST_F(FinishWorker, FailedUpdateWithPlayAfterTellsThePageAndStartsNoPlay) {
  begin(Action::Update);
  h.state.run.play_after_update = true;
  h.finish_with(result(Action::Update, 4, {{"class", "network"}, {"message", "host unreachable"}}),
                4);
  const auto results = h.page.of_type("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["play"], true);
  EXPECT_EQ(results[0]["exit"], 4);
  EXPECT_EQ(h.spawned_commands(), (Strings{"status"}));
}

TEST_F(FinishWorker, QuitWhenDoneStopsChainsAndReturnsTrue) {
  begin(Action::Update);
  h.state.run.play_after_update = true;
  h.state.window.quit_when_done = true;
  EXPECT_TRUE(h.finish_with(result(Action::Update, 0), 0));
  EXPECT_TRUE(h.processes.spawned.empty());
  EXPECT_EQ(h.page.types(), (Strings{"result", "snapshot"}));
  EXPECT_EQ(h.calls, (Strings{"restart_when_idle", "publish_report_context(wake)"}));
}

TEST(WorkerLines, ProgressPercentAndEvents) {
  struct Case {
    Action action;
    std::string pieces;
    std::optional<std::uint64_t> percent;
  };
  const Case cases[] = {
      {Action::Install, "bytes=150/100", 100},
      {Action::Update, "bytes=1/3", 33},
      {Action::Update, "bytes=0/0", std::nullopt},
      {Action::Update, "files=1/2", std::nullopt},
      {Action::Repair, "bytes=1/2", std::nullopt},
      {Action::Update, "bytes=18446744073709551614/18446744073709551615", 99},
      {Action::Update, "bytes=18446744073709551615/18446744073709551615", 100},
  };
  for (const auto& c : cases) {
    LauncherHarness h;
    h.state.run.current =
        WorkerRun{std::nullopt, std::nullopt, std::make_shared<SharedChild>(), 1, false, c.action};
    h.line(1, "zav-launcher: phase=download " + c.pieces + "\n");
    EXPECT_EQ(h.state.run.progress_percent, c.percent) << c.pieces;
    ASSERT_EQ(h.page.types(), (Strings{"progress"}));
    EXPECT_EQ(h.page.events[0]["phase"], "download");
  }

  LauncherHarness h;
  h.state.run.current = WorkerRun{std::nullopt, std::nullopt,  std::make_shared<SharedChild>(), 2,
                                  false,        Action::Update};
  h.line(2, "zav-launcher: result {\"a\":1}\n");
  h.line(2, "zav-launcher: result {\"a\":2}\n");
  h.line(2, "some log line\n");
  h.line(1, "zav-launcher: phase=copy bytes=1/2\n");
  EXPECT_EQ(h.state.run.current->result, (json{{"a", 2}}));
  EXPECT_TRUE(h.page.events.empty());
  h.line(2, "zav-launcher: result [\n");
  h.output_error(2, "read worker output: boom");
  EXPECT_EQ(h.state.run.current->output_error, "read worker output: boom");
}

// A paused update resumed: the resumed run counts only what is left and its
// kept part late, but the page and the taskbar go on from where the pause
// left them, against the whole release.
TEST_F(FinishWorker, AResumeGoesOnFromThePausedFiguresOfTheWholeRelease) {
  h.state.exe_path = "/opt/zav-launcher";
  const auto run = [&](Action action) {
    h.page.events.clear();
    h.send(action);
    return h.state.run.current->id;
  };
  // Each download line as the page gets it: bytes, total, files, total files.
  const auto shown = [&](std::uint64_t id, const std::string& line) {
    h.page.events.clear();
    h.line(id, "zav-launcher: " + line + "\n");
    const json e = h.page.events.at(0);
    std::vector<std::uint64_t> figures;
    for (const char* key : {"bytes", "total_bytes", "files", "total_files"})
      figures.push_back(e.at(key).get<std::uint64_t>());
    return figures;
  };
  using Figures = std::vector<std::uint64_t>;
  const std::string plan =
      "phase=plan release=r2 reuse_files=0 reuse_bytes=0 download_files=7 download_bytes=120";

  std::uint64_t id = run(Action::Update);
  h.line(id, "zav-launcher: " + plan + "\n");
  EXPECT_EQ(shown(id, "phase=download bytes=36/120 files=4/7 rate_mib_s=1.0"),
            (Figures{36, 120, 4, 7}));
  EXPECT_EQ(h.state.run.progress_percent, 30u);
  h.state.run.current->paused = true;
  h.done(id, 0xC000013Au);
  ASSERT_EQ(h.state.run.paused_action, Action::Update);
  h.done(h.state.run.current->id, 1u);  // the status run after the pause

  // Resumed: four files are in place (10 bytes), a kept part counts in late.
  id = run(Action::Update);
  h.line(id, "zav-launcher: " + plan + "\n");
  EXPECT_EQ(shown(id, "phase=download bytes=8/110 files=0/3 rate_mib_s=0.0"),
            (Figures{36, 120, 4, 7}));
  EXPECT_EQ(h.state.run.progress_percent, 30u);
  EXPECT_EQ(shown(id, "phase=download bytes=60/110 files=1/3 rate_mib_s=1.0"),
            (Figures{70, 120, 5, 7}));
  EXPECT_EQ(h.state.run.progress_percent, 58u);
  // The copy phase has figures of its own.
  EXPECT_EQ(shown(id, "phase=copy bytes=1/2 files=1/2 rate_mib_s=1.0"), (Figures{1, 2, 1, 2}));
  h.done(id, 1u);

  // A fresh run of the same release starts from what is on disk, not from the
  // figures of the run before.
  h.done(h.state.run.current->id, 1u);
  id = run(Action::Update);
  h.line(id, "zav-launcher: " + plan + "\n");
  EXPECT_EQ(shown(id, "phase=download bytes=5/110 files=0/3 rate_mib_s=1.0"),
            (Figures{15, 120, 4, 7}));
  h.state.run.current->paused = true;
  h.done(id, 0xC000013Au);
  h.done(h.state.run.current->id, 1u);

  // A resume that finds another release shows that release's figures from nothing;
  // a line before the plan line is shown as it comes.
  id = run(Action::Update);
  EXPECT_EQ(shown(id, "phase=download bytes=1/50 files=0/2 rate_mib_s=1.0"),
            (Figures{1, 50, 0, 2}));
  h.line(id,
         "zav-launcher: phase=plan release=r3 reuse_files=0 reuse_bytes=0 download_files=2 "
         "download_bytes=50\n");
  EXPECT_EQ(shown(id, "phase=download bytes=2/50 files=0/2 rate_mib_s=1.0"),
            (Figures{2, 50, 0, 2}));
}

TEST(RejectAction, StatusGetsOnlyTheSnapshot) {
  LauncherHarness h;
  reject_action(h.state, Action::Status, "nope");
  EXPECT_EQ(h.page.types(), (Strings{"snapshot"}));
  EXPECT_EQ(h.page.last_snapshot()["error"], "nope");
  reject_save_settings(h.state, "bad folder");
  EXPECT_EQ(h.page.events.back(), (json{{"type", "result"},
                                        {"action", "save_settings"},
                                        {"exit", 1},
                                        {"fields", {{"message", "bad folder"}}}}));
  send_snapshot(h.state, std::nullopt);
  EXPECT_EQ(h.page.last_snapshot()["error"], nullptr);
}

}  // namespace
}  // namespace zav_launcher_ui
