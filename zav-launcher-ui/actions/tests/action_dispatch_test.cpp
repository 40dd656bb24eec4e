/*
 * Tests how page actions are dispatched: what each starts, refuses or passes on, and which page
 * events follow in which order. Messages go in through the harness, whose fakes record spawned
 * commands, hook calls, notifications and events, so no real launcher process is needed. Runs are
 * often placed in the state by hand, or ended by clearing run.current, to reach a situation
 * directly. Tables of cases build a new harness per row, so nothing carries over from the row
 * before. The resume marker tests use real files whose times are set against the fake clock.
 */
#include "zav-launcher-ui/actions/action_dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "testkit/cpp/installed_root.h"
#include "testkit/cpp/launcher_harness.h"

namespace zav_launcher_ui {
namespace {

using nlohmann::json;
using zav_testkit::LauncherHarness;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Sets both the access and the modification time, cut to whole seconds; a fraction in the given
// time is lost.
void set_mtime(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    root = h.with_installed_root();
    h.with_distribution();
    // Whole seconds, so that marker times written with utimensat compare exactly.
    h.clock.system =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch()));
  }
  // Places a run in the state with no process behind it. The counter matches the run's id of 1, as
  // if it had been the first run started.
  void begin(Action action, bool paused = false) {
    h.state.run.counter = 1;
    h.state.run.current =
        WorkerRun{std::nullopt, std::nullopt, std::make_shared<SharedChild>(), 1, paused, action};
  }
  // The age counts back from the fake clock, not from the real time. A negative age would give a
  // file time in the future.
  void write_marker(const std::string& content, std::chrono::seconds age) {
    const auto path = resume_marker_path(h.state.exe_path);
    zav_testkit::write_text(path.string(), content);
    set_mtime(path, h.clock.system - age);
  }
  LauncherHarness h;
  std::string root;
};

// Activity by the player ends the time in which a staged launcher may restart a visible window.
// The six actions listed here leave that deadline alone; each other action must clear it. The loop
// runs up to kActionCount, so an action added later is expected to clear the deadline until it is
// put in this set.
TEST_F(Dispatch, ActivityRuleOverAllActions) {
  const std::set<Action> keeps = {
      Action::Ready,           Action::RefreshFeed,         Action::OpenStory,
      Action::RestartLauncher, Action::CheckLauncherUpdate, Action::OpenPrivacy};
  for (std::size_t n = 0; n < kActionCount; ++n) {
    const auto action = static_cast<Action>(n);
    LauncherHarness x;
    // The deadline lies 120 s ahead, so it can vanish only because the action cleared it.
    x.state.launcher_update.restart_deadline = x.clock.steady + 120s;
    Message message{action, {}, {}, {}, {}, {}};
    // These actions carry a value in their message, so each gets a plausible one.
    if (action == Action::SaveSettings) message.root = "/x";
    if (action == Action::OpenStory) message.id = "s1";
    if (action == Action::SavePrefs) message.prefs = PrefsUpdate{};
    if (action == Action::CrashReports) message.enabled = true;
    x.send(message);
    // Checks the effect on the state, and below it the rule function itself, so the two cannot
    // drift apart.
    EXPECT_EQ(x.state.launcher_update.restart_deadline.has_value(), keeps.contains(action))
        << action_name(action);
    EXPECT_EQ(clears_restart_deadline(action), !keeps.contains(action));
  }
}

// Each row gives the run already under way, the events expected and the refusal text, if there is
// one. Play during a running update or status is accepted and remembered in play_after_update,
// while a paused update or a repair refuses it. A refused Status sends only a snapshot; the other
// refusals add a result event.
TEST_F(Dispatch, RunActionsFirstMatchingRow) {
  struct Case {
    std::string name;
    Action action;
    std::optional<Action> running;
    bool paused;
    bool distribution;
    Strings events;
    std::optional<std::string> refusal;
    bool play_after;
  };
  const Case cases[] = {
      {"play during update", Action::Play, Action::Update, false, true, {"snapshot"}, {}, true},
      {"play during status", Action::Play, Action::Status, false, true, {"snapshot"}, {}, true},
      {"play during a paused update",
       Action::Play,
       Action::Update,
       true,
       true,
       {"snapshot", "result"},
       "an operation is already running",
       false},
      {"play during repair",
       Action::Play,
       Action::Repair,
       false,
       true,
       {"snapshot", "result"},
       "an operation is already running",
       false},
      {"status during install",
       Action::Status,
       Action::Install,
       false,
       true,
       {"snapshot"},
       "an operation is already running",
       false},
      {"install without distribution",
       Action::Install,
       {},
       false,
       false,
       {"snapshot", "result"},
       "this launcher has no packaged distribution configuration",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHarness x;
    x.state.root = root;
    if (c.distribution) x.with_distribution();
    if (c.running) {
      x.state.run.counter = 1;
      x.state.run.current = WorkerRun{
          std::nullopt, std::nullopt, std::make_shared<SharedChild>(), 1, c.paused, *c.running};
    }
    x.send(c.action);
    EXPECT_EQ(x.page.types(), c.events);
    // An accepted press must leave the error null, not an empty text.
    EXPECT_EQ(x.page.last_snapshot()["error"], c.refusal ? json(*c.refusal) : json(nullptr));
    EXPECT_EQ(x.state.run.play_after_update, c.play_after);
    // No row may start a process, the accepted ones included: Play waits for the run that is
    // already there.
    EXPECT_TRUE(x.processes.spawned.empty());
  }
  // The counterpart with nothing running and a distribution present: each action spawns exactly
  // one command, named after itself.
  for (Action action :
       {Action::Install, Action::Update, Action::Repair, Action::Rollback, Action::Status}) {
    LauncherHarness x;
    x.state.root = root;
    x.with_distribution();
    x.send(action);
    EXPECT_EQ(x.spawned_commands(), (Strings{std::string(action_name(action))}));
  }
}

// Play first starts an update and leaves the game itself to play_after_update.
TEST_F(Dispatch, PlayUpdatesFirst) {
  h.send(Action::Play);
  EXPECT_EQ(h.spawned_commands(), (Strings{"update"}));
  EXPECT_TRUE(h.state.run.play_after_update);
  // The running game is looked for once, in the versions folder of the saved root.
  EXPECT_EQ(h.processes.probed,
            (std::vector<std::filesystem::path>{std::filesystem::path(root) / "versions"}));
  EXPECT_EQ(h.calls, (Strings{"publish_report_context", "spawn_launcher_download"}));
}

// The empty list of hook calls matters too: a press that starts nothing must not set off a
// launcher update check either.
TEST_F(Dispatch, PlayWhileTheGameRunsSendsOnlyASnapshot) {
  h.processes.game_running = true;
  h.send(Action::Play);
  EXPECT_EQ(h.page.types(), (Strings{"snapshot"}));
  EXPECT_EQ(h.page.last_snapshot()["game_running"], true);
  EXPECT_TRUE(h.processes.spawned.empty());
  EXPECT_TRUE(h.calls.empty());
}

// One harness serves the four actions, so the page and the flag are reset before each press.
// Finding the flag set afterwards then proves that this press probed the game.
TEST_F(Dispatch, NothingIsInstalledUnderTheRunningGame) {
  for (Action action : {Action::Install, Action::Update, Action::Repair, Action::Rollback}) {
    SCOPED_TRACE(std::string(action_name(action)));
    h.page.clear();
    h.state.run.game_running = false;
    h.processes.game_running = true;
    h.send(action);
    EXPECT_EQ(h.page.types(), (Strings{"snapshot"}));
    EXPECT_EQ(h.page.last_snapshot()["game_running"], true);
    EXPECT_TRUE(h.processes.spawned.empty());
  }
  // Once it has ended, the same press starts its run.
  h.processes.game_running = false;
  h.send(Action::Update);
  EXPECT_EQ(h.spawned_commands(), (Strings{"update"}));
}

// Reset installation on the page: install --reset, with everything else of
// a plain install, under the same refusals.
TEST_F(Dispatch, AResetInstallRunsInstallWithReset) {
  const auto install = [](std::optional<bool> reset) {
    Message m{Action::Install, {}, {}, {}, {}, {}};
    m.reset = reset;
    return m;
  };
  // A missing reset and an explicit false must behave alike: a plain install without the switch.
  for (const std::optional<bool> reset : {std::optional<bool>{}, std::optional<bool>{false}}) {
    LauncherHarness x;
    x.state.root = root;
    x.with_distribution();
    x.send(install(reset));
    ASSERT_EQ(x.spawned_commands(), (Strings{"install"}));
    EXPECT_EQ(std::ranges::count(x.args(), "--reset"), 0);
  }
  h.send(install(true));
  ASSERT_EQ(h.spawned_commands(), (Strings{"install"}));
  const Strings& args = h.args();
  // The switch appears exactly once and the usual arguments are still there.
  EXPECT_EQ(std::ranges::count(args, "--reset"), 1);
  EXPECT_EQ(std::ranges::count(args, "--public-key"), 1);
  EXPECT_EQ(h.page.last_snapshot()["busy_action"], "install");

  // Not beside another run, not without a distribution, not under the game.
  h.page.clear();
  // The first install is still the current run, so the second press is refused.
  h.send(install(true));
  EXPECT_EQ(h.page.last_snapshot()["error"], "an operation is already running");
  LauncherHarness bare;
  bare.state.root = root;
  bare.send(install(true));
  EXPECT_EQ(bare.page.last_snapshot()["error"],
            "this launcher has no packaged distribution configuration");
  LauncherHarness playing;
  playing.state.root = root;
  playing.with_distribution();
  playing.processes.game_running = true;
  playing.send(install(true));
  EXPECT_EQ(playing.page.last_snapshot()["game_running"], true);
  // One process over the three harnesses together: the first install. None of the refused presses
  // spawned anything.
  EXPECT_EQ(
      h.processes.spawned.size() + bare.processes.spawned.size() + playing.processes.spawned.size(),
      1u);
}

// Play turns into an update, which is refused without a folder; this is why the result names
// "update". The stale game_running flag is cleared, since without a root no game can be found.
TEST_F(Dispatch, PlayWithoutAFolderStillChecksForALauncherUpdate) {
  h.state.root.reset();
  h.state.run.game_running = true;
  h.send(Action::Play);
  EXPECT_FALSE(h.state.run.play_after_update);
  EXPECT_FALSE(h.state.run.game_running);
  EXPECT_EQ(h.page.types(), (Strings{"snapshot", "result"}));
  EXPECT_EQ(h.page.events[1]["fields"]["message"], "choose an installation folder in Settings");
  EXPECT_EQ(h.page.events[1]["action"], "update");
  // The launcher update check does not depend on an installation folder, so it must run despite
  // the refusal.
  EXPECT_EQ(h.calls, (Strings{"spawn_launcher_download"}));
}

// The first Ready uses up three things prepared here: the healthy marker number, the notice and
// the resume marker. The second stands for a page reload and must find none of them.
TEST_F(Dispatch, ReadyTwice) {
  h.state.launcher_update.healthy_marker_seq = 9;
  h.state.launcher_update.notice =
      json{{"type", "launcher_notice"}, {"kind", "updated"}, {"version", "0.7.0"}};
  write_marker("8", 10s);
  h.send(Action::Ready);
  EXPECT_EQ(h.healthy_markers,
            (std::vector<std::pair<std::filesystem::path, std::uint64_t>>{{h.state.exe_path, 9}}));
  // The notice goes out before the snapshot.
  EXPECT_EQ(h.page.types(), (Strings{"launcher_notice", "snapshot"}));
  EXPECT_EQ(h.page.events[0],
            (json{{"type", "launcher_notice"}, {"kind", "updated"}, {"version", "0.7.0"}}));
  EXPECT_TRUE(h.notifications.shown.empty());  // the window is shown
  // The marker is 10 s old and accepted, so an update starts in place of the usual status run.
  // With the window visible it is not a background run.
  EXPECT_EQ(h.spawned_commands(), (Strings{"update"}));
  EXPECT_FALSE(h.state.run.background);
  EXPECT_EQ(h.calls,
            (Strings{"publish_report_context", "start_feed_refresh", "spawn_launcher_download"}));
  EXPECT_FALSE(std::filesystem::exists(resume_marker_path(h.state.exe_path)));

  // A reload: no marker, no notice, no resume; the status, feed and update check again.
  h.state.run.current.reset();
  h.page.clear();
  h.calls.clear();
  h.send(Action::Ready);
  EXPECT_EQ(h.healthy_markers.size(), 1u);
  EXPECT_EQ(h.page.types(), (Strings{"snapshot"}));
  // The list keeps the first run as well; the reload added only "status".
  EXPECT_EQ(h.spawned_commands(), (Strings{"update", "status"}));
  EXPECT_EQ(h.calls,
            (Strings{"publish_report_context", "start_feed_refresh", "spawn_launcher_download"}));
}

// The status run the start-up began beside the window answers the page's
// ready, under way or ended: no second run; a reload refreshes as ever.
TEST_F(Dispatch, ReadyIsAnsweredByTheStartUpsStatusRun) {
  // The status run is either still going when the page reports ready, or has already delivered its
  // result.
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "ended" : "under way");
    LauncherHarness x;
    x.state.root = (x.dir() / "game").string();
    x.send(Action::Status);
    ASSERT_TRUE(x.state.run.current);
    // Set by hand here: it marks the run as the one that will answer the page's first Ready.
    x.state.run.status_for_page = true;
    x.threads.jobs.clear();  // its supervisor: the test ends the run itself
    const std::uint64_t run = x.state.run.current->id;
    // Plays the end of the run in its order: the result line, exit code 0, then the folder checks
    // that follow from it.
    if (ended) {
      x.line(run, R"(zav-launcher: result {"command":"status","exit":0,"outcome":"not-installed"})"
                  "\n");
      x.done(run, std::uint32_t{0});
      x.settle_checks();
    }
    x.page.clear();
    x.send(Action::Ready);
    // Still one status run in both cases: Ready was answered without starting another.
    EXPECT_EQ(x.spawned_commands(), (Strings{"status"}));
    ASSERT_EQ(x.page.types(), (Strings{"snapshot"}));
    const json& shown = x.page.events[0]["state"];
    // Under way, the snapshot shows the status as busy and the installation as unknown; once
    // ended, neither is so.
    EXPECT_EQ(shown["busy_action"], ended ? json(nullptr) : json("status"));
    EXPECT_EQ(shown["installation_unknown"], !ended);

    // The mark counts for one Ready only. With no current run, the next one starts a second
    // status.
    x.state.run.current.reset();
    x.send(Action::Ready);
    EXPECT_EQ(x.spawned_commands(), (Strings{"status", "status"}));
  }
}

// With the window hidden, the notice reaches the player as a desktop notification and still goes
// to the page unchanged. The row without a version shows that a missing field becomes empty text,
// hence the two spaces in its body.
TEST_F(Dispatch, ReadyNoticeWhileHidden) {
  struct Case {
    json notice;
    std::string body;
  };
  const Case cases[] = {
      {{{"type", "launcher_notice"}, {"kind", "updated"}, {"version", "0.7.0"}},
       "Tarvenholt Launcher 0.7.0 is installed."},
      {{{"type", "launcher_notice"}, {"kind", "updated"}}, "Tarvenholt Launcher  is installed."},
      {{{"type", "launcher_notice"},
        {"kind", "rolled_back"},
        {"version", "0.7.0"},
        {"reason", "r"},
        {"retry", false}},
       "A launcher update could not be installed; your launcher keeps working."},
  };
  for (const auto& c : cases) {
    LauncherHarness x;
    x.state.window.hidden = true;
    x.state.launcher_update.notice = c.notice;
    x.send(Action::Ready);
    ASSERT_EQ(x.notifications.shown.size(), 1u);
    EXPECT_EQ(x.notifications.shown[0], std::make_pair(std::string("Tarvenholt Launcher"), c.body));
    EXPECT_EQ(x.page.of_type("launcher_notice").at(0), c.notice);
  }
}

// A marker resumes the update when its number is accepted and its age is at least 0 and below 600
// s: 599 s passes, 600 s does not, and a time 10 s in the future is refused. Here 0 and 8 pass and
// 9 is too high. 18446744073709551616 is one more than 64 bits can hold. The last rows put invalid
// UTF-8 next to a good digit, which must spoil the whole text.
TEST_F(Dispatch, ResumeMarkerTable) {
  struct Case {
    std::string content;
    std::chrono::seconds age;
    bool resume;
  };
  const Case cases[] = {
      {"8", 599s, true},
      {" +8\n", 0s, true},
      {"0", 1s, true},
      {"8", 600s, false},
      {"9", 1s, false},
      {"-1", 1s, false},
      {"", 1s, false},
      {"+", 1s, false},
      {"8x", 1s, false},
      {"18446744073709551616", 1s, false},
      {"8", -10s, false},
      {"\xff", 1s, false},
      // Text that is not UTF-8: overlong, surrogate, above U+10FFFF, F5 lead.
      {"8\xC0\x80", 1s, false},
      {"8\xED\xA0\x80", 1s, false},
      {"8\xF4\x90\x80\x80", 1s, false},
      {"\xF5\x80\x80\x80"
       "8",
       1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.content + "' " + std::to_string(c.age.count()));
    LauncherHarness x;
    x.state.root = root;
    // Takes over the fixture's clock in whole seconds, so the 599 s and 600 s rows fall exactly on
    // their side of the limit.
    x.clock.system = h.clock.system;
    const auto path = resume_marker_path(x.state.exe_path);
    zav_testkit::write_text(path.string(), c.content);
    set_mtime(path, x.clock.system - c.age);
    x.state.window.hidden = true;
    x.send(Action::Ready);
    // A refused marker falls back to the normal status run, so each row spawns exactly one
    // command.
    EXPECT_EQ(x.spawned_commands(), (Strings{c.resume ? "update" : "status"}));
    EXPECT_EQ(x.state.run.background, c.resume);  // a hidden window resumes silently
    // The marker is removed whether or not it was accepted, so it cannot take effect at a later
    // start.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// The marker is used up even though the active run prevents a resume; it is not kept for the next
// Ready.
TEST_F(Dispatch, ResumeWhileARunIsActiveStartsNothing) {
  write_marker("8", 1s);
  begin(Action::Status);
  h.send(Action::Ready);
  EXPECT_EQ(h.page.types(), (Strings{"snapshot"}));
  EXPECT_TRUE(h.processes.spawned.empty());
  EXPECT_FALSE(std::filesystem::exists(resume_marker_path(h.state.exe_path)));
}

// A hidden window makes the resumed update a background run, but the trust error stops it from
// starting. The background flag must then be taken back, and the refusal still reaches the page as
// a result.
TEST_F(Dispatch, RefusedResumeLeavesNoBackgroundRun) {
  write_marker("8", 1s);
  h.state.window.hidden = true;
  h.config.trust_error = "installation does not match";
  h.send(Action::Ready);
  EXPECT_FALSE(h.state.run.background);
  EXPECT_EQ(h.page.types(), (Strings{"snapshot", "result"}));
}

// Sends one action after another through the same harness and checks that each reaches its own
// handler, by the hook it calls or the event it answers with.
TEST_F(Dispatch, OtherActionsGoToTheirHandlers) {
  h.send(Action::CheckLauncherUpdate);
  EXPECT_EQ(h.calls, (Strings{"spawn_launcher_download"}));
  EXPECT_EQ(h.page.types(), (Strings{"snapshot"}));
  h.send(Action::RefreshFeed);
  EXPECT_EQ(h.calls.back(), "start_feed_refresh");

  // The settings, link and pause actions answer with their own events; none is
  // refused as missing from the build.
  h.page.clear();
  h.send(Action::Settings);
  EXPECT_EQ(h.page.types(), (Strings{"snapshot"}));
  h.page.clear();
  h.send(Action::Pause);  // nothing runs: nothing to pause
  EXPECT_TRUE(h.page.types().empty());
  // No feed has arrived, so no story can be found and the page gets story_open_error.
  h.send(Message{Action::OpenStory, {}, "s1", {}, {}, {}});
  EXPECT_EQ(h.page.types(), (Strings{"story_open_error"}));
  h.page.clear();
  // The distribution used here yields no website link, so this too ends in story_open_error and
  // starts no browser.
  h.send(Action::OpenPrivacy);
  EXPECT_EQ(h.page.types(), (Strings{"story_open_error"}));
  EXPECT_TRUE(h.page.of_type("result").empty());
}

// Spaces, tabs and line ends around the number and one leading plus are accepted. Blanks inside,
// hexadecimal and a minus sign are not, so "-0" fails although its value would be zero. The
// largest 64-bit number passes and the next one fails instead of wrapping round to 0.
TEST(ParseMarkerNumber, Forms) {
  EXPECT_EQ(parse_marker_number("8"), 8u);
  EXPECT_EQ(parse_marker_number("\t+8 \r\n"), 8u);
  EXPECT_EQ(parse_marker_number("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", " ", "+", "-", "-0", "1 2", "0x8", "18446744073709551616"}) {
    EXPECT_FALSE(parse_marker_number(bad)) << bad;
  }
}

}  // namespace
}  // namespace zav_launcher_ui
