// The loop's body over every kind of event, the tick schedule, the
// indicators, notifications and the report context, with recording ports.
#include "zav-launcher-ui/events/event_handling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "testkit/cpp/installed_root.h"
#include "testkit/cpp/launcher_harness.h"
#include "zav-launcher-ui/actions/close_and_restart.h"
#include "zav-launcher-ui/events/launcher_hooks.h"
#include "zav-launcher-ui/timers/timer_threads.h"

namespace zav_launcher_ui {
namespace {

using zav_testkit::LauncherHarness;
using zav_testkit::StderrCapture;

// Wraps a user event as a LoopEvent, so the tests go through handle_event with its exit check and
// indicator refresh and not just the inner handler.
bool event(LauncherHarness& h, UserEvent e) {
  return handle_event(h.state, LoopEvent(std::move(e)));
}

std::size_t count_of(const std::vector<std::string>& calls, const std::string& name) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

TEST(EventHandling, TicksOfferTheLauncherCheckEveryFifteenthAndTheFeedOnlyWithAWebsite) {
  LauncherHarness h;
  h.with_distribution();
  // Thirty ticks reach the fifteenth and the thirtieth, hence two launcher checks below, while the
  // restart hook is asked on each tick. The feed count stays at zero because the distribution has
  // no website yet.
  for (int i = 0; i < 30; ++i) event(h, user_events::Tick{});
  EXPECT_EQ(h.state.tick_count, 30u);
  EXPECT_EQ(count_of(h.calls, "spawn_launcher_download"), 2u);
  EXPECT_EQ(count_of(h.calls, "restart_when_idle"), 30u);
  EXPECT_EQ(count_of(h.calls, "start_feed_refresh"), 0u);

  // The old calls are cleared so that the single refresh counted below must come from the tick
  // after the website was set.
  h.calls.clear();
  h.state.distribution->website_url = "https://tarvenholt.example";
  event(h, user_events::Tick{});
  EXPECT_EQ(count_of(h.calls, "start_feed_refresh"), 1u);
}

// Unlike the launcher check, which the test above counts twice in thirty ticks, the background
// update is also due on the very first tick.
TEST(EventHandling, BackgroundUpdatesAreOfferedOnTheFirstAndEveryFifteenthTick) {
  LauncherHarness h;
  h.with_distribution();
  h.state.root = (h.dir() / "game").string();
  zav_testkit::make_installed_root(*h.state.root);
  h.state.prefs.background_updates = true;
  std::vector<std::uint64_t> started_on;
  for (int i = 0; i < 30; ++i) {
    // Set again in each round, so every tick starts from the same good status whatever a started
    // run did to it.
    h.state.run.last_status = nlohmann::json{{"outcome", "ok"}};
    event(h, user_events::Tick{});
    // No worker finishes these runs, so each one is noted and then cleared by hand. The next due
    // tick thus meets an idle launcher.
    if (h.state.run.current) {
      started_on.push_back(h.state.tick_count);
      h.state.run.current.reset();
      h.state.run.background = false;
    }
  }
  EXPECT_EQ(started_on, (std::vector<std::uint64_t>{1, 15, 30}));

  h.state.prefs.background_updates = false;
  h.state.run.last_status = nlohmann::json{{"outcome", "ok"}};
  // These are ticks 31 to 45, and 45 is a multiple of fifteen, so an update would be due if the
  // preference still allowed it.
  for (int i = 0; i < 15; ++i) event(h, user_events::Tick{});
  EXPECT_FALSE(h.state.run.current);
}

TEST(EventHandling, GameRunningSendsOneSnapshotPerChangeAndAsksForTheRestartWhenItStops) {
  LauncherHarness h;
  // The state starts as not running, so a first report of false is no change and sends nothing.
  event(h, user_events::GameRunning{false});
  EXPECT_TRUE(h.page.events.empty());
  event(h, user_events::GameRunning{true});
  event(h, user_events::GameRunning{true});
  EXPECT_EQ(h.page.types(), (std::vector<std::string>{"snapshot"}));
  EXPECT_EQ(count_of(h.calls, "restart_when_idle"), 0u);
  // The stop is the second change, which makes two snapshots in all, and it is the first to ask
  // for the restart.
  event(h, user_events::GameRunning{false});
  EXPECT_EQ(h.page.types().size(), 2u);
  EXPECT_EQ(count_of(h.calls, "restart_when_idle"), 1u);
}

TEST(EventHandling, TrayMenuItems) {
  LauncherHarness h;
  h.state.window.hidden = true;
  // An unknown id maps to kIgnore, so the window stays hidden and the page hears nothing.
  event(h, user_events::Menu{"nonsense"});
  EXPECT_EQ(h.window.shows, 0);
  EXPECT_TRUE(h.page.events.empty());

  // Play from the tray is the page's Play with the window shown first.
  event(h, user_events::Menu{"play"});
  EXPECT_EQ(h.window.shows, 1);
  EXPECT_FALSE(h.state.window.hidden);
  // A second harness gets the same Play from the page as a reference. The event lists would differ
  // if showing the window sent the page an event of its own.
  LauncherHarness page_play;
  page_play.send(Action::Play);
  EXPECT_EQ(h.page.types(), page_play.page.types());

  // Compared as a difference, so calls made by the earlier steps do not disturb the check.
  const std::size_t checks = count_of(h.calls, "spawn_launcher_download");
  event(h, user_events::Menu{"check"});
  EXPECT_EQ(count_of(h.calls, "spawn_launcher_download"), checks + 1);
  EXPECT_EQ(h.page.types().back(), "snapshot");

  EXPECT_FALSE(h.state.window.tray_quit);
  // The menu handler itself returns false, so a true result here shows that window.exit_requested
  // was set and read after the dispatch.
  const bool end = event(h, user_events::Menu{"quit"});
  EXPECT_TRUE(h.state.window.tray_quit);
  EXPECT_TRUE(end);  // nothing runs: the launcher quits
}

// With nothing installed the tray's Play installs, as the page's main button
// does then, whether the last status said so before the Play or a status run
// under way says so after it.
TEST(EventHandling, TrayPlayWithNothingInstalledInstalls) {
  // The first round sends Play after the status run has ended, the second while it is still
  // active. Both must end in the same install.
  for (const bool during_status : {false, true}) {
    SCOPED_TRACE(during_status ? "during status" : "after status");
    LauncherHarness h;
    h.with_distribution();
    h.state.root = (h.dir() / "game").string();
    h.send(Action::Status);
    ASSERT_TRUE(h.state.run.current);
    const std::uint64_t status = h.state.run.current->id;
    // The result line arrives before the run is done, so in the second round the outcome is
    // already known to the launcher while the run still counts as current.
    h.line(status, R"(zav-launcher: result {"command":"status","exit":0,"outcome":"not-installed"})"
                   "\n");
    if (during_status) event(h, user_events::Menu{"play"});
    // Ends the status run with exit code 0. In the second round this is the step that must act on
    // the waiting Play.
    h.done(status, std::uint32_t{0});
    if (!during_status) event(h, user_events::Menu{"play"});
    ASSERT_TRUE(h.state.run.current) << h.state.error.value_or("");
    EXPECT_EQ(h.state.run.current->action, Action::Install);
    // The Play became an install, so no start of the game may be left pending behind an update.
    EXPECT_FALSE(h.state.run.play_after_update);
    // Two processes are expected, the status run and then the install, so the Play must not have
    // started anything in between.
    ASSERT_EQ(h.processes.spawned.size(), 2u);
    EXPECT_EQ(h.processes.spawned.back().arguments.at(1), "install");
  }
}

TEST(EventHandling, AnOutputErrorForAFinishedRunIsDropped) {
  LauncherHarness h;
  h.state.root = (std::filesystem::temp_directory_path() / "zav-root").string();
  h.send(Action::Status);
  ASSERT_TRUE(h.state.run.current);
  const std::uint64_t first = h.state.run.current->id;
  event(h, user_events::WorkerOutputError{first, "line too long"});
  EXPECT_EQ(h.state.run.current->output_error, "line too long");
  // The id first + 1 belongs to no current run, so the text stored for the first run must survive.
  event(h, user_events::WorkerOutputError{first + 1, "another run"});
  EXPECT_EQ(h.state.run.current->output_error, "line too long");
  h.state.run.current.reset();
  // The id was valid once, but no run is current now. The late error must neither revive the run
  // nor fail on the missing one.
  event(h, user_events::WorkerOutputError{first, "late"});
  EXPECT_FALSE(h.state.run.current);
}

TEST(EventHandling, APageMessageThatFailsValidationOnlyShowsItsError) {
  LauncherHarness h;
  // Well-formed JSON with an unknown action, so it is the validation that refuses it and not the
  // JSON syntax.
  event(h, user_events::Ipc{"{\"action\":\"launch_missiles\"}"});
  ASSERT_EQ(h.page.types(), (std::vector<std::string>{"snapshot"}));
  EXPECT_TRUE(h.state.error.has_value());
  EXPECT_TRUE(h.processes.spawned.empty());
}

TEST(EventHandling, ATrayStartWithoutANotificationAreaShowsTheWindowOnTheFirstEvent) {
  LauncherHarness h;
  h.state.window.hidden = true;
  // This hook fails without setting ports.tray, which is the case where a hidden window would have
  // no way back.
  h.state.hooks.build_tray = [](LauncherState&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no StatusNotifierWatcher on the session bus"));
  };
  StderrCapture err;
  handle_event(h.state, LoopEvent(loop_events::Started{}));
  EXPECT_EQ(h.window.shows, 1);
  EXPECT_FALSE(h.state.window.hidden);
  EXPECT_NE(err.text().find("tray icon: no StatusNotifierWatcher on the session bus\n"),
            std::string::npos);

  LauncherHarness with_tray;
  with_tray.state.window.hidden = true;
  with_tray.state.hooks.build_tray =
      [&with_tray](LauncherState& s) -> std::expected<void, std::string> {
    // Sets the port as a side effect, as loop_started expects: it reads the pointer after the hook
    // returns, finds a tray and leaves the window hidden.
    s.ports.tray = &with_tray.tray;
    return {};
  };
  handle_event(with_tray.state, LoopEvent(loop_events::Started{}));
  EXPECT_EQ(with_tray.window.shows, 0);
  EXPECT_TRUE(with_tray.state.window.hidden);
}

TEST(EventHandling, IndicatorsChangeOnlyWithThePercentage) {
  LauncherHarness h;
  h.with_tray();
  h.state.run.progress_percent = 41;
  // Two events pass with the percentage at 41, yet one taskbar value and one tooltip are expected,
  // since the second event finds nothing changed.
  event(h, user_events::Show{});
  event(h, user_events::Tick{});
  EXPECT_EQ(h.taskbar.values, (std::vector<std::optional<std::uint64_t>>{41}));
  EXPECT_EQ(h.tray.tooltips, (std::vector<std::string>{"Tarvenholt Launcher - updating 41%"}));

  // Clearing the percentage counts as a change too: the taskbar gets an empty value and the
  // tooltip goes back to the plain name.
  h.state.run.progress_percent.reset();
  event(h, user_events::Tick{});
  EXPECT_EQ(h.taskbar.values.back(), std::nullopt);
  EXPECT_EQ(h.tray.tooltips.back(), "Tarvenholt Launcher");

  // A hidden window's taskbar is left alone; the tooltip still follows.
  h.state.window.hidden = true;
  h.state.run.progress_percent = 7;
  event(h, user_events::Tick{});
  // Still the two earlier values, 41 and the empty one; the 7 has not been sent.
  EXPECT_EQ(h.taskbar.values.size(), 2u);
  EXPECT_EQ(h.tray.tooltips.back(), "Tarvenholt Launcher - updating 7%");

  h.taskbar.fail = true;
  StderrCapture err;
  // Showing the window makes the held back 7 due on the taskbar, and the refused call must end in
  // one line on stderr.
  event(h, user_events::Show{});
  EXPECT_EQ(err.text(), "taskbar progress unavailable\n");
}

TEST(EventHandling, NotificationsRegisterTheIdentityOnceAndOnlyWhenAllowed) {
  LauncherHarness h;
  h.state.prefs.notifications = false;
  // With the preference off the identity is not even registered, so nothing is left on the system
  // for a user who wants no notifications.
  h.state.hooks.notify(h.state, "Title", "Body");
  EXPECT_TRUE(h.notifications.registered.empty());
  EXPECT_TRUE(h.notifications.shown.empty());

  h.state.prefs.notifications = true;
  // A failed registration must stop the notification and leave the identity unready, so that the
  // next call tries again.
  h.notifications.register_failure = "cannot write the entry";
  {
    StderrCapture err;
    h.state.hooks.notify(h.state, "Title", "Body");
    EXPECT_EQ(err.text(), "notifications: cannot write the entry\n");
  }
  EXPECT_TRUE(h.notifications.shown.empty());
  h.notifications.register_failure.reset();
  h.state.hooks.notify(h.state, "Title", "Body");
  h.state.hooks.notify(h.state, "Second", "Body");
  EXPECT_EQ(h.notifications.registered.size(), 2u);  // the failed try and one success
  EXPECT_EQ(h.notifications.registered.back(), h.state.settings_path.parent_path());
  EXPECT_EQ(h.notifications.shown.size(), 2u);

  h.notifications.failure = "no notification service";
  StderrCapture err;
  // The identity is ready by now, so this error comes from showing the notification; its prefix is
  // "notification:" and not "notifications:".
  h.state.hooks.notify(h.state, "Third", "Body");
  EXPECT_EQ(err.text(), "notification: no notification service\n");
}

TEST(EventHandling, TheReportContextHoldsTheRootTheActiveReleaseAndWhetherARunIsActive) {
  LauncherHarness h;
  h.state.reporting.context = std::make_shared<zav_launcher::ReportContext>();
  auto channel = std::make_shared<zav_launcher::ReportWakeChannel>();
  h.state.reporting.waker = zav_launcher::ReportWaker(channel);
  h.state.root = "/games/tarvenholt";
  h.state.run.last_status = nlohmann::json{{"outcome", "ok"}, {"active", "r7"}};
  // Taken from default_hooks, so the test runs the step the launcher itself installs.
  h.state.hooks.publish_report_context = default_hooks().publish_report_context;
  publish_report_context(h.state, false);
  // A wait of zero milliseconds only polls the channel: false shows that the context was written
  // without a wake.
  EXPECT_EQ(channel->wait(std::chrono::milliseconds(0)), false);
  {
    const auto copy = zav_launcher::copy_report_context(h.state.reporting.context);
    EXPECT_EQ(copy.root, std::filesystem::path("/games/tarvenholt"));
    EXPECT_EQ(copy.active_release, "r7");
    EXPECT_FALSE(copy.operation_running);
  }
  // A number in "active" must be read as no release, and the cleared root must replace the path
  // written by the first call.
  h.state.run.last_status = nlohmann::json{{"outcome", "ok"}, {"active", 7}};
  h.state.root.reset();
  publish_report_context(h.state, true);
  EXPECT_EQ(channel->wait(std::chrono::milliseconds(0)), true);
  const auto copy = zav_launcher::copy_report_context(h.state.reporting.context);
  EXPECT_FALSE(copy.root);
  EXPECT_FALSE(copy.active_release);
}

TEST(TimerThreads, EndOnceTheLoopIsGoneAndProbeOnlyWithARoot) {
  auto proxy = std::make_shared<zav_testkit::RecordingProxy>();
  auto root = std::make_shared<SharedRoot>();
  std::vector<std::filesystem::path> probed;
  // The probe runs on the watch thread while the test reads the list, so both sides take this
  // lock.
  std::mutex probed_lock;
  std::thread watch(
      game_watch_thread, proxy, root,
      [&](const std::filesystem::path& folder) {
        std::lock_guard lock(probed_lock);
        probed.push_back(folder);
        return true;
      },
      std::chrono::milliseconds(5));
  std::thread tick(tick_thread, proxy, std::chrono::milliseconds(5));
  // Polls for up to 60 seconds and returns quietly when time runs out, so each wait needs a check
  // after it. The long limit matters only on failure; a met condition ends the wait within a few
  // milliseconds.
  auto wait_for = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  auto running_values = [&] {
    std::vector<bool> values;
    for (auto& e : proxy->events()) {
      if (auto* g = std::get_if<user_events::GameRunning>(&e)) values.push_back(g->running);
    }
    return values;
  };
  wait_for([&] { return !running_values().empty(); });
  ASSERT_FALSE(running_values().empty());
  // No root is set yet, so the first report must be false although the probe would answer true.
  EXPECT_FALSE(running_values().front());
  {
    // The watch thread reads the root concurrently, so it is changed under the lock that belongs
    // to it.
    std::lock_guard lock(root->lock);
    root->root = "/games/t";
  }
  wait_for([&]() -> bool { return running_values().back(); });
  EXPECT_TRUE(running_values().back());
  // The tick thread sleeps on a clock of its own: wait for its first post too.
  auto ticked = [&] {
    const auto events = proxy->events();
    return std::any_of(events.begin(), events.end(), [](const UserEvent& e) {
      return std::holds_alternative<user_events::Tick>(e);
    });
  };
  wait_for(ticked);
  // Closing the proxy is what tells both threads to end, so it must come before the joins, which
  // would otherwise wait forever.
  proxy->close();
  watch.join();
  tick.join();
  std::lock_guard lock(probed_lock);
  ASSERT_FALSE(probed.empty());
  // The first folder probed already lies under the new root, which shows that nothing was probed
  // while the root was empty.
  EXPECT_EQ(probed.front(), std::filesystem::path("/games/t/versions"));
  EXPECT_TRUE(ticked());
}

}  // namespace
}  // namespace zav_launcher_ui
