/*
 * Drives closing, pausing, background updates, the launcher's own update check and its restart
 * against a harness of fakes. Tests arrange the shared LauncherState, call one action, then read
 * the result from that state and from what the fake window, page, notifications, threads and
 * processes recorded. No worker or launcher process is really started, and time moves only when a
 * test advances the harness clock. The table tests build a new harness for each row, so nothing
 * carries over from one row to the next.
 */
#include "zav-launcher-ui/actions/close_and_restart.h"

#include <gtest/gtest.h>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/installed_root.h"
#include "testkit/cpp/launcher_harness.h"
#include "zav-launcher-ui/actions/action_dispatch.h"
#include "zav-launcher-ui/config/prefs.h"

namespace zav_launcher_ui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using zav_testkit::LauncherHarness;

// Holds one harness with the close and restart hooks installed, a preferences path derived from
// the settings path, and an open window for automatic restarts. The table tests use their own
// harnesses instead and must repeat whatever part of this setup they depend on.
class CloseAndRestart : public ::testing::Test {
 protected:
  CloseAndRestart() {
    install_close_and_restart_hooks(h.state.hooks);
    h.state.prefs_path = prefs_path(h.state.settings_path);
    // The deadline lies on the fake steady clock, 120 s after the start. A test that advances the
    // clock by 30 s is still inside it, one that advances by 150 s is past it.
    h.state.launcher_update.restart_deadline = h.clock.steady + 120s;
  }
  // Puts a run straight into the state without going through start_worker, so nothing is spawned
  // and no event is sent. The id comes from the run counter, as a new number for each call.
  void active_run(Action action) {
    h.state.run.current = WorkerRun{};
    h.state.run.current->action = action;
    h.state.run.current->id = ++h.state.run.counter;
    h.state.run.current->child = std::make_shared<SharedChild>();
    auto child = std::make_unique<zav_testkit::FakeChild>();
    // The child is moved into the state below, so the counter is shared with the fixture to stay
    // readable afterwards.
    child->kills = kills;
    h.state.run.current->child->process = std::move(child);
  }
  // Delivers a finished download the way the update check would. With the hooks installed this may
  // restart the launcher at once, so clock, lock and tray must be arranged before the call.
  void stage(const std::string& version = "0.7.0", std::uint64_t seq = 9) {
    handle_launcher_update(h.state, LauncherUpdateOutcome{StagedLauncher{version, seq}});
  }

  LauncherHarness h;
  std::shared_ptr<int> kills = std::make_shared<int>(0);
};

// ---- request_close --------------------------------------------------------

TEST_F(CloseAndRestart, TheCloseMatrix) {
  // The order must match the actions array below, because a row's value is cast to an index into
  // it: update is 2, and actions[2] is Action::Update.
  enum class Run { none, install, update, repair, play, status };
  struct Case {
    bool tray;
    bool close_to_tray;
    bool tray_quit;
    Run run;
    // outcome
    bool exit_now;
    bool quit_when_done;
    bool hidden;
    bool killed;
    // Repair gives its wait text both for a plain close and for the tray's Quit. Play and status
    // give theirs only for a plain close, so their tray_quit rows expect no error.
    std::optional<std::string> error;
  };
  const std::string wait_repair = "wait for repair to finish before closing";
  const Case cases[] = {
      // Without a tray icon, or with close_to_tray off, closing quits.
      {false, true, false, Run::none, true, false, false, false, {}},
      {true, false, false, Run::none, true, false, false, false, {}},
      {false, true, false, Run::update, false, true, false, true, {}},
      {true, false, false, Run::install, false, true, false, true, {}},
      {true, false, false, Run::repair, false, true, false, false, wait_repair},
      {true, false, false, Run::play, false, true, false, false,
       "wait for play to finish before closing"},
      {false, true, false, Run::status, false, true, false, false,
       "wait for status to finish before closing"},
      // The tray's Quit quits whatever the preference says.
      {true, true, true, Run::none, true, false, false, false, {}},
      {true, true, true, Run::play, false, true, false, false, {}},
      {true, true, true, Run::status, false, true, false, false, {}},
      {true, true, true, Run::repair, false, true, false, false, wait_repair},
      {true, true, true, Run::update, false, true, false, true, {}},
      // With a tray and close_to_tray the window only hides.
      {true, true, false, Run::none, false, false, true, false, {}},
      {true, true, false, Run::update, false, false, true, false, {}},
  };
  // Ready only fills index 0, so that the other entries line up with Run; a row with Run::none
  // never reads it.
  const Action actions[] = {Action::Ready,  Action::Install, Action::Update,
                            Action::Repair, Action::Play,    Action::Status};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index++);
    // The fixture's own harness is left alone here. Each row starts from a fresh one, so the
    // counts of hides, shows and kills below can be compared with 0 or 1.
    LauncherHarness fresh;
    LauncherState& s = fresh.state;
    install_close_and_restart_hooks(s.hooks);
    auto kills_here = std::make_shared<int>(0);
    if (c.tray) fresh.with_tray();
    s.prefs.close_to_tray = c.close_to_tray;
    // With the hint marked as shown, the rows that hide the window don't also go through the
    // first-hide notification.
    s.prefs.tray_hint_shown = true;
    s.window.tray_quit = c.tray_quit;
    if (c.run != Run::none) {
      s.run.current = WorkerRun{};
      s.run.current->action = actions[static_cast<int>(c.run)];
      s.run.current->child = std::make_shared<SharedChild>();
      auto child = std::make_unique<zav_testkit::FakeChild>();
      child->kills = kills_here;
      s.run.current->child->process = std::move(child);
    }
    request_close(s);
    EXPECT_EQ(s.window.exit_requested, c.exit_now);
    EXPECT_EQ(s.window.quit_when_done, c.quit_when_done);
    EXPECT_EQ(s.window.hidden, c.hidden);
    EXPECT_EQ(fresh.window.hides, c.hidden ? 1 : 0);
    EXPECT_EQ(*kills_here, c.killed ? 1 : 0);
    // Only install and update are killed, and the run must also be marked paused, so that its end
    // can be told apart from a failure.
    if (c.killed) {
      EXPECT_TRUE(s.run.current->paused);
    }
    EXPECT_EQ(s.error, c.error);
    // A close that has to wait brings the window up once, so the error text is on screen.
    if (c.error) {
      EXPECT_EQ(fresh.window.shows, 1);
    }
  }
}

TEST_F(CloseAndRestart, TheFirstHideShowsTheHintOnceAndRemembersIt) {
  h.with_tray();
  // The window is hidden, shown and hidden again, so a hint tied to each hide would be counted
  // twice.
  request_close(h.state);
  show_window(h.state);
  request_close(h.state);
  ASSERT_EQ(h.notifications.shown.size(), 1u);
  EXPECT_EQ(h.notifications.shown[0],
            std::make_pair(std::string("Tarvenholt Launcher is still running"),
                           std::string("It keeps the game up to date from the notification area. "
                                       "Right-click its icon to quit.")));
  EXPECT_TRUE(h.state.prefs.tray_hint_shown);
  // Reads the file back, since a flag kept only in memory would bring the hint back at the next
  // start.
  EXPECT_TRUE(load_prefs(*h.state.prefs_path).tray_hint_shown);
}

TEST_F(CloseAndRestart, ClosingDuringAnUpdatePausesItAndQuitsAfterThePausedEnd) {
  active_run(Action::Update);
  // The fake child reports no end here, so the state stays between the two steps: the kill is
  // done, but the exit still waits for the run to finish.
  request_close(h.state);
  EXPECT_EQ(*kills, 1);
  EXPECT_TRUE(h.state.window.quit_when_done);
  EXPECT_FALSE(h.state.window.exit_requested);
}

// ---- pause -----------------------------------------------------------------

TEST_F(CloseAndRestart, PauseEndsOnlyInstallAndUpdate) {
  // With no run there is nothing to pause, and the page gets no event at all, not even an error.
  pause_operation(h.state);
  EXPECT_TRUE(h.page.events.empty());

  active_run(Action::Repair);
  pause_operation(h.state);
  EXPECT_EQ(h.page.last_snapshot()["error"], "only install and update can be paused");
  EXPECT_EQ(*kills, 0);

  active_run(Action::Install);
  pause_operation(h.state);
  EXPECT_EQ(*kills, 1);
  EXPECT_TRUE(h.state.run.current->paused);
  // The paused flag set by the first call keeps the second from killing again, so the count stays
  // at 1.
  pause_operation(h.state);  // already being paused
  EXPECT_EQ(*kills, 1);
}

// ---- background update ----------------------------------------------------

TEST_F(CloseAndRestart, TheBackgroundUpdateGate) {
  // The first row changes nothing and must start an update. Each other row breaks one condition of
  // that same setup, so a start there points at the condition named in the row.
  struct Case {
    const char* name;
    std::function<void(LauncherState&, zav_testkit::LauncherHarness&)> arrange;
    bool starts;
  };
  const Case cases[] = {
      {"last status ok, idle", [](auto&, auto&) {}, true},
      {"no status yet", [](LauncherState& s, auto&) { s.run.last_status.reset(); }, false},
      {"not installed",
       [](LauncherState& s, auto&) {
         s.run.last_status = json{{"outcome", "not-installed"}};
       },
       false},
      {"a run is active", [](LauncherState& s, auto&) { s.run.current = WorkerRun{}; }, false},
      {"paused", [](LauncherState& s, auto&) { s.run.paused_action = Action::Update; }, false},
      {"play pending", [](LauncherState& s, auto&) { s.run.play_after_update = true; }, false},
      {"quit pending", [](LauncherState& s, auto&) { s.window.quit_when_done = true; }, false},
      {"launcher update required",
       [](LauncherState& s, auto&) { s.launcher_update.required = true; }, false},
      {"game running",
       [](auto&, zav_testkit::LauncherHarness& hh) { hh.processes.game_running = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHarness fresh;
    // The root has to look like an installed game, or the baseline row could not start its worker.
    fresh.state.root = (fresh.dir() / "game").string();
    zav_testkit::make_installed_root(*fresh.state.root);
    fresh.state.run.last_status = json{{"outcome", "ok"}};
    c.arrange(fresh.state, fresh);
    // Taken before the call because the active-run row brings its own run. There current stays set
    // although starts is false, so the last check has to be skipped.
    const bool had_run = fresh.state.run.current.has_value();
    start_background_update(fresh.state);
    EXPECT_EQ(fresh.spawned_commands(),
              c.starts ? std::vector<std::string>{"update"} : std::vector<std::string>{});
    EXPECT_EQ(fresh.state.run.background, c.starts);
    if (!had_run) {
      EXPECT_EQ(fresh.state.run.current.has_value(), c.starts);
    }
  }
}

TEST_F(CloseAndRestart, ARefusedBackgroundStartLeavesNoBackgroundFlag) {
  // The last status alone lets the update through the gate, so the refusal comes later, from the
  // start itself. The background flag must not outlive it, and the page still gets a snapshot
  // followed by a result.
  h.state.run.last_status = json{{"outcome", "ok"}};  // no root: start_worker refuses
  start_background_update(h.state);
  EXPECT_FALSE(h.state.run.background);
  EXPECT_EQ(h.page.types(), (std::vector<std::string>{"snapshot", "result"}));
}

// ---- launcher update check ------------------------------------------------

TEST_F(CloseAndRestart, NoLockNoCheck) {
  h.with_distribution();
  // When the update is required, a check that cannot run for lack of the instance lock is also
  // reported as unavailable.
  h.state.launcher_update.required = true;
  spawn_launcher_download(h.state);
  EXPECT_TRUE(h.threads.jobs.empty());
  EXPECT_FALSE(h.state.launcher_update.checking());
  EXPECT_TRUE(h.state.launcher_update.unavailable);
}

TEST_F(CloseAndRestart, OneCheckAtATimeWithTheDistributionsChannelAndTheDataFolder) {
  h.with_distribution();
  h.state.distribution->base_url = "https://releases.example/game";
  h.state.distribution->public_key =
      "untrusted comment: minisign public "
      "key\nRWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3\n";
  h.with_instance_lock();
  h.state.exe_path = "/opt/tarvenholt/Tarvenholt Launcher";
  // An earlier failure doesn't block a new check, and its error must be gone as soon as the new
  // pass begins.
  h.state.launcher_update.phase = launcher_update::Failed{"old"};
  spawn_launcher_download(h.state);
  spawn_launcher_download(h.state);  // one pass at a time
  ASSERT_EQ(h.threads.jobs.size(), 1u);
  EXPECT_TRUE(h.state.launcher_update.checking());
  EXPECT_FALSE(h.state.launcher_update.error());

  const auto inputs = launcher_update_inputs(h.state);
  ASSERT_TRUE(inputs);
  // The base URL gains the trailing slash that the distribution's value lacks.
  EXPECT_EQ(inputs->base_url, "https://releases.example/game/");
  EXPECT_EQ(inputs->channel, "launcher-" + h.state.distribution->channel);
  EXPECT_EQ(inputs->store_path.parent_path(), h.state.settings_path.parent_path());
  // The download directory sits beside the executable: the parent of exe_path is /opt/tarvenholt,
  // and launcher-download is added to it.
  EXPECT_EQ(inputs->download_dir, "/opt/tarvenholt/launcher-download");
  EXPECT_EQ(inputs->build_seq, h.state.build_seq);

  // The queued job is never run; its outcome is handed in directly. The page has received exactly
  // one snapshot over the whole pass, the two spawn calls included.
  handle_launcher_update(h.state, LauncherUpdateOutcome{LauncherUpToDate{}});
  EXPECT_FALSE(h.state.launcher_update.checking());
  EXPECT_TRUE(h.state.launcher_update.up_to_date());
  EXPECT_EQ(h.page.types(), (std::vector<std::string>{"snapshot"}));
}

TEST_F(CloseAndRestart, NoCheckForAnUnversionedBuildOrAKeyThatDoesNotParse) {
  h.with_distribution();
  h.with_instance_lock();
  h.state.distribution->public_key = "not a key";
  EXPECT_FALSE(launcher_update_inputs(h.state));
  // A key that parses is put back first, so the second refusal can come only from the build
  // sequence of 0.
  h.state.distribution->public_key =
      "untrusted comment: minisign public "
      "key\nRWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3\n";
  h.state.build_seq = 0;
  EXPECT_FALSE(launcher_update_inputs(h.state));
}

// ---- restart ---------------------------------------------------------------

TEST_F(CloseAndRestart, AStagedLauncherRestartsAVisibleUntouchedLauncherOnlyEarly) {
  h.with_instance_lock();
  // Read before the restart, because the state gives up its lock during it and the number could no
  // longer be asked for.
  const int lock_fd = h.state.instance_lock->native_handle();
  // 30 s after the start: no notification, an immediate restart.
  h.clock.steady += 30s;
  stage();
  EXPECT_TRUE(h.notifications.shown.empty());
  ASSERT_EQ(h.processes.launchers.size(), 1u);
  EXPECT_EQ(h.processes.launchers[0].arguments, std::vector<std::string>{});
  // The new launcher inherits the open descriptor and learns its number from ZAV_LAUNCHER_LOCK, so
  // the lock passes from one process to the other. Both values must name the same descriptor.
  EXPECT_EQ(h.processes.launchers[0].inherited_descriptor, lock_fd);
  EXPECT_EQ(
      h.processes.launchers[0].environment,
      (std::map<std::string, std::optional<std::string>>{
          {"ZAV_LAUNCHER_LOCK", std::to_string(lock_fd)}, {"ZAV_LAUNCHER_TRAY", std::nullopt}}));
  EXPECT_TRUE(h.state.launcher_update.restarting());
  EXPECT_TRUE(h.state.window.exit_requested);
  EXPECT_FALSE(h.state.instance_lock);
}

TEST_F(CloseAndRestart, ALateStagedLauncherNotifiesAndWaitsForTheTray) {
  h.with_tray();
  h.state.prefs.tray_hint_shown = true;
  // 150 s is past the 120 s deadline, so a visible window is no longer replaced without asking;
  // the player gets a notification instead.
  h.clock.steady += 150s;
  stage("0.7.0");
  ASSERT_EQ(h.notifications.shown.size(), 1u);
  EXPECT_EQ(
      h.notifications.shown[0],
      std::make_pair(
          std::string("Launcher update ready"),
          std::string("Tarvenholt Launcher 0.7.0 is ready. Choose Restart to update launcher.")));
  EXPECT_TRUE(h.processes.launchers.empty());
  request_close(h.state);  // hidden to the tray: now it restarts, in the tray
  ASSERT_EQ(h.processes.launchers.size(), 1u);
  EXPECT_EQ(h.processes.launchers[0].arguments, std::vector<std::string>{"--tray"});
  // This test takes no instance lock, so there is no descriptor to inherit and ZAV_LAUNCHER_LOCK
  // has no value.
  EXPECT_EQ(h.processes.launchers[0].inherited_descriptor, -1);
  EXPECT_EQ(h.processes.launchers[0].environment,
            (std::map<std::string, std::optional<std::string>>{
                {"ZAV_LAUNCHER_LOCK", std::nullopt}, {"ZAV_LAUNCHER_TRAY", std::nullopt}}));
}

TEST_F(CloseAndRestart, NoRestartWhileAnythingWaits) {
  struct Case {
    const char* name;
    std::function<void(LauncherState&, LauncherHarness&)> arrange;
  };
  const Case cases[] = {
      {"background updates off",
       [](LauncherState& s, auto&) { s.prefs.background_updates = false; }},
      {"a run",
       [](LauncherState& s, auto&) {
         s.run.current = WorkerRun{};
         s.run.current->action = Action::Status;
       }},
      {"play pending", [](LauncherState& s, auto&) { s.run.play_after_update = true; }},
      {"paused", [](LauncherState& s, auto&) { s.run.paused_action = Action::Update; }},
      {"quit pending", [](LauncherState& s, auto&) { s.window.quit_when_done = true; }},
      {"game running",
       [](LauncherState& s, LauncherHarness& hh) {
         s.root = "/games/t";
         hh.processes.game_running = true;
       }},
      {"player acted", [](LauncherState& s, auto&) { s.launcher_update.restart_deadline.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHarness fresh;
    install_close_and_restart_hooks(fresh.state.hooks);
    // Without this deadline no row would restart anyway, and the table would prove nothing. The
    // last row removes it again on purpose.
    fresh.state.launcher_update.restart_deadline = fresh.clock.steady + 120s;
    c.arrange(fresh.state, fresh);
    // Called directly because stage() works on the fixture's harness, not on this row's.
    handle_launcher_update(fresh.state, LauncherUpdateOutcome{StagedLauncher{"0.7.0", 9}});
    EXPECT_TRUE(fresh.processes.launchers.empty());
    EXPECT_FALSE(fresh.state.launcher_update.restarting());
  }
}

TEST_F(CloseAndRestart, TheResumeMarkerOnlyWhenALauncherUpdateIsRequired) {
  const auto marker = resume_marker_path(h.state.exe_path);
  // The phase is set by hand instead of through handle_launcher_update, which could restart by
  // itself before the explicit call below.
  h.state.launcher_update.phase = launcher_update::Staged{StagedLauncher{"0.7.0", 9}};
  relaunch_launcher(h.state, false);
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_EQ(h.processes.launchers.size(), 1u);

  LauncherHarness required;
  required.state.launcher_update.phase = launcher_update::Staged{StagedLauncher{"0.7.0", 9}};
  required.state.launcher_update.required = true;
  relaunch_launcher(required.state, false);
  // The marker's content is the sequence number of the staged launcher, 9 here, not its version.
  EXPECT_EQ(zav_testkit::read_text(resume_marker_path(required.state.exe_path).string()), "9");

  // A start that fails takes the marker back and keeps the lock.
  LauncherHarness failing;
  failing.state.launcher_update.phase = launcher_update::Staged{StagedLauncher{"0.7.0", 9}};
  failing.state.launcher_update.required = true;
  failing.with_instance_lock();
  failing.processes.launcher_error = "No such file or directory (os error 2)";
  relaunch_launcher(failing.state, false);
  EXPECT_FALSE(std::filesystem::exists(resume_marker_path(failing.state.exe_path)));
  // Keeping the lock matters because this launcher goes on running: it is not restarting, and it
  // shows the error on its page.
  EXPECT_TRUE(failing.state.instance_lock);
  EXPECT_FALSE(failing.state.launcher_update.restarting());
  EXPECT_EQ(failing.page.last_snapshot()["error"],
            "restart the launcher: No such file or directory (os error 2)");
}

TEST_F(CloseAndRestart, RelaunchWaitsForTheRun) {
  h.state.launcher_update.phase = launcher_update::Staged{StagedLauncher{"0.7.0", 9}};
  // Even a status run, which a pause would refuse to end, holds the relaunch back. The player gets
  // a message and no launcher is started.
  active_run(Action::Status);
  relaunch_launcher(h.state, false);
  EXPECT_EQ(h.page.last_snapshot()["error"],
            "Wait for the current operation to finish, then restart the launcher.");
  EXPECT_TRUE(h.processes.launchers.empty());
}

}  // namespace
}  // namespace zav_launcher_ui
