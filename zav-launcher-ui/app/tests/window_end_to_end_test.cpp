// The launcher window end to end: the test build started as the player
// starts it, under a private Xvfb display and session bus, driven through its
// page against nginx serving a signed release.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/fake_desktop_services.h"
#include "testkit/cpp/folder_tree.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/fault_server/fault_server.h"
#include "zav-launcher-ui/app/tests/window_fixture.h"

namespace zav_window_test {
namespace {

// Types a folder into the settings dialog and saves it, as a player would.
std::string save_folder_script(const std::string& folder) {
  return "document.getElementById('root-input').value = " + nlohmann::json(folder).dump() +
         "; document.getElementById('settings-save').click(); 'saving'";
}

std::vector<nlohmann::json> events_of(Window& window, const std::string& type) {
  std::vector<nlohmann::json> found;
  for (const auto& event : window.driver().events()) {
    if (is_event(event, type)) found.push_back(event);
  }
  return found;
}

// Waits until the window is shown (or hidden) as asked.
bool becomes_visible(Window& window, bool visible) {
  return zav_testkit::wait_for(
      [&] { return window.state().value("visible", !visible) == visible; });
}

// Sends a show request as a second start does and returns once the window has
// taken it: the window closes the connection after acting on the request, and
// takes requests in the order they came.
bool request_show_and_wait(const fs::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               ::write(fd, "show\n", 5) == 5;
  // Up to the end of the stream: the window closed it. The poll bound is a
  // stall guard only; the window answers at once.
  char byte;
  while (taken) {
    pollfd ready{fd, POLLIN, 0};
    const ssize_t got = ::poll(&ready, 1, 60'000) == 1 ? ::read(fd, &byte, 1) : -1;
    if (got == 0) break;
    if (got < 0) taken = false;
  }
  ::close(fd);
  return taken;
}

// The worker the launcher `parent` runs for `action`, or -1.
pid_t worker_of(pid_t parent, const std::string& action) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = zav_testkit::slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid != parent) continue;
    std::string cmdline = zav_testkit::slurp(entry.path() / "cmdline");
    std::ranges::replace(cmdline, '\0', ' ');
    if (cmdline.find(" --worker " + action + " ") != std::string::npos) return std::stoi(name);
  }
  return -1;
}

// Waits, without a time limit of its own, until the process `pid` has ended.
void wait_for_end(pid_t pid) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) return;  // already gone
  pollfd ended{handle, POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0) {
  }
  ::close(handle);
}

TEST(WindowEndToEnd, InstallsThenPlaysThroughThePage) {
  desktop();
  // The session records the taskbar signal; it has no notification area.
  zav_testkit::FakeDesktopServices services(/*notifications=*/false, /*tray_host=*/false);
  Home home;
  Package package(site().distribution());
  Launcher launcher(package, home);
  Window window(home);
  const std::string root = (home.local_app_data() / "Tarvenholt").string();

  // Discovery saved the default folder; the first status finds nothing there.
  ASSERT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt")
      << launcher.err();
  EXPECT_EQ(nlohmann::json::parse(zav_testkit::slurp(home.settings_file()), nullptr, false),
            (nlohmann::json{{"root", root}}));
  const auto fresh = window.wait_snapshot([](const nlohmann::json&) { return true; });
  EXPECT_EQ(fresh["root"], root);
  EXPECT_EQ(fresh["default_root"], root);
  EXPECT_EQ(fresh["configured"], true);
  EXPECT_EQ(fresh["installed"], false);
  EXPECT_EQ(fresh["channel"], "live");
  EXPECT_EQ(fresh["tray"], false);
  const auto shown = window.state();
  EXPECT_EQ(shown["visible"], true);
  EXPECT_EQ(shown["width"], 1180);
  EXPECT_EQ(shown["height"], 760);
  // A long folder is cut short in the card; its Change button stays in view.
  EXPECT_EQ(
      window.eval(
          "(function () {"
          " var card = document.querySelector('.client').getBoundingClientRect();"
          " var change = document.getElementById('change-folder-button').getBoundingClientRect();"
          " var path = document.getElementById('install-path');"
          " return [document.querySelector('.client').scrollWidth <= "
          "document.querySelector('.client').clientWidth,"
          "   change.right <= card.right, path.scrollWidth > path.clientWidth].join(' '); })()"),
      "true true true");
  window.screenshot("1-not-installed");

  window.click("primary-button");
  const auto under_way = window.wait_event([](const auto& e) {
    return is_event(e, "progress") && e.value("phase", "") == "download" && e.value("bytes", 0) > 0;
  });
  ASSERT_FALSE(under_way.is_null()) << launcher.err();
  EXPECT_EQ(
      window.wait_text("document.getElementById('client-title').textContent", "Installing client"),
      "Installing client");
  window.screenshot("2-installing");

  const auto installed =
      window.wait_event([](const auto& e) { return is_event(e, "result", "install"); });
  ASSERT_FALSE(installed.is_null()) << launcher.err();
  EXPECT_EQ(installed["exit"], 0) << installed.dump();
  const auto progress = events_of(window, "progress");
  // The download went by in steps the page could show.
  std::vector<std::uint64_t> downloaded;
  for (const auto& p : progress) {
    if (p.value("phase", "") == "download" &&
        p.value("total_bytes", std::uint64_t{0}) >= (std::uint64_t{4} << 20)) {
      downloaded.push_back(p.value("bytes", std::uint64_t{0}));
    }
  }
  EXPECT_GE(downloaded.size(), 2u) << nlohmann::json(progress).dump();
  EXPECT_TRUE(std::ranges::is_sorted(downloaded));

  const auto ready = window.wait_snapshot([](const auto& s) { return s["installed"] == true; });
  ASSERT_FALSE(ready.is_null());
  EXPECT_EQ(ready["ready"], true) << ready.dump();
  EXPECT_EQ(ready["active"], "demo-1.0");
  EXPECT_EQ(ready["busy_action"], nullptr);
  EXPECT_EQ(window.wait_text(kPrimary, "Play Tarvenholt"), "Play Tarvenholt");
  window.screenshot("3-ready-to-play");

  // The taskbar showed the install's progress and was cleared at its end.
  EXPECT_TRUE(services.wait([&] {
    const auto signals = services.progress();
    return !signals.empty() && !signals.back().visible;
  }));
  const auto signals = services.progress();
  EXPECT_TRUE(
      std::ranges::any_of(signals, [](const auto& p) { return p.visible && p.progress > 0; }));

  // Every label the dock shows while the game starts.
  ASSERT_EQ(window.eval("(function () { var l = document.getElementById('operation-label');"
                        " window.seenLabels = [];"
                        " new MutationObserver(function () { seenLabels.push(l.textContent); })"
                        ".observe(l, { childList: true, characterData: true, subtree: true });"
                        " return 'watching'; })()"),
            "watching");
  window.click("primary-button");
  const auto played =
      window.wait_event([](const auto& e) { return is_event(e, "result", "play"); });
  ASSERT_FALSE(played.is_null()) << launcher.err();
  ASSERT_FALSE(window
                   .wait_event([](const auto& e) {
                     return is_event(e, "progress") && e.value("phase", "") == "launch";
                   })
                   .is_null());
  const auto labels = nlohmann::json::parse(window.eval("JSON.stringify(seenLabels)"));
  EXPECT_TRUE(std::ranges::count(labels, "Launching game") > 0) << labels.dump();
  EXPECT_EQ(std::ranges::count(labels, "Launch"), 0) << labels.dump();
  EXPECT_EQ(played["exit"], 0) << played.dump();
  EXPECT_EQ(played["fields"].value("outcome", ""), "started") << played.dump();
  const auto record =
      nlohmann::json::parse(zav_testkit::slurp(site().played_record()), nullptr, false);
  ASSERT_TRUE(record.is_object()) << "the game client did not start";
  EXPECT_EQ(record["args"], (nlohmann::json{"127.0.0.1", "7000"}));
  EXPECT_EQ(fs::path(record["cwd"].get<std::string>()).parent_path().parent_path(), fs::path(root));
  const auto good = window.wait_snapshot([](const auto& s) {
    return s["busy_action"] == nullptr &&
           s["versions"] == nlohmann::json{{{"id", "demo-1.0"}, {"status", "good"}}};
  });
  EXPECT_FALSE(good.is_null()) << "the first start was not recorded as good";

  // The launcher updates by itself (the tray's Check for updates) while a
  // failure is on show: the run shows only its own steps, never the play
  // run's launch, and the failure goes as it starts.
  ASSERT_EQ(window.wait_text(kPrimary, "Play Tarvenholt"), "Play Tarvenholt");
  ASSERT_EQ(window.eval("window.launcherEvent({type: 'result', action: 'update', exit: 4,"
                        " play: false, fields: {class: 'network', message: 'host unreachable'}});"
                        " document.getElementById('failure').hidden ? 'hidden' : 'shown'"),
            "shown");
  ASSERT_EQ(window.eval(std::string(kRecordTexts) + "('operation-label', 'progress-detail')"),
            "recording");
  ASSERT_EQ(
      window.eval("(function () { var p = document.getElementById('primary-button');"
                  " var f = document.getElementById('failure'); window.seenButtons = [];"
                  " new MutationObserver(function () {"
                  " seenButtons.push(p.textContent + (f.hidden ? '' : ' beside a failure')); })"
                  ".observe(p, { childList: true }); return 'watching'; })()"),
      "watching");
  ASSERT_EQ(window.command(R"(post {"type":"menu","id":"check"})"), "ok");
  const auto updated = window.wait_event([](const auto& e) {
    return is_event(e, "result", "update") && e.value("play", true) == false;
  });
  ASSERT_FALSE(updated.is_null()) << launcher.err();
  EXPECT_EQ(updated["exit"], 0) << updated.dump();
  ASSERT_EQ(window.wait_text(kPrimary, "Play Tarvenholt"), "Play Tarvenholt");
  const auto texts = nlohmann::json::parse(window.eval("JSON.stringify(recordedTexts)"));
  EXPECT_GT(std::ranges::count(texts, "Updating client"), 0) << texts.dump();
  EXPECT_EQ(std::ranges::count(texts, "Launch"), 0) << texts.dump();
  const auto buttons = nlohmann::json::parse(window.eval("JSON.stringify(seenButtons)"));
  EXPECT_GT(std::ranges::count(buttons, "Updating client…"), 0) << buttons.dump();
  EXPECT_EQ(std::ranges::count(buttons, "Updating client… beside a failure"), 0) << buttons.dump();
  EXPECT_EQ(window.eval("String(document.getElementById('failure').hidden)"), "true");

  // Without a notification area, closing the window ends the launcher.
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
  EXPECT_NE(launcher.err().find("tray icon: the desktop has no notification area\n"),
            std::string::npos)
      << launcher.err();
}

// A launcher that dies mid-install takes its worker with it, so the next one
// finds the installation free and resumes it.
TEST(WindowEndToEnd, AWorkerEndsWithTheLauncherThatStartedIt) {
  desktop();
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    Home home;
    Package package(site().distribution());
    {
      Launcher launcher(package, home, {}, true, "dying");
      Window window(home);
      ASSERT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt")
          << launcher.err();
      window.click("primary-button");
      ASSERT_FALSE(window
                       .wait_event([](const auto& e) {
                         return is_event(e, "progress") && e.value("phase", "") == "download" &&
                                e.value("bytes", 0) > 0;
                       })
                       .is_null())
          << launcher.err();
      const pid_t worker = worker_of(launcher.pid(), "install");
      ASSERT_GT(worker, 0);
      ASSERT_EQ(::kill(launcher.pid(), signal), 0);
      EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 128 + signal);
      // Left to itself the worker would finish the install in a few seconds.
      wait_for_end(worker);
    }
    Launcher launcher(package, home, {}, true, "again");
    Window window(home);
    ASSERT_EQ(window.wait_text(kPrimary, "Resume installation"), "Resume installation")
        << launcher.err();
    EXPECT_EQ(window.eval("document.getElementById('client-title').textContent"),
              "Installation incomplete");
    window.click("primary-button");
    const auto resumed =
        window.wait_event([](const auto& e) { return is_event(e, "result", "update"); });
    ASSERT_FALSE(resumed.is_null()) << launcher.err();
    EXPECT_EQ(resumed["exit"], 0) << resumed.dump();
    EXPECT_EQ(window.wait_text(kPrimary, "Play Tarvenholt"), "Play Tarvenholt");
    EXPECT_EQ(window.command("close"), "ok");
    EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
  }
}

TEST(WindowEndToEnd, InTheNotificationAreaASecondStartBringsTheWindowBack) {
  desktop();
  zav_testkit::FakeDesktopServices services(/*notifications=*/true, /*tray_host=*/true);
  Home home;
  Package package(site().distribution());
  Launcher first(package, home);
  Window window(home);
  ASSERT_TRUE(zav_testkit::wait_for([&] { return window.state().value("tray", false); }))
      << first.err();
  ASSERT_FALSE(window.wait_snapshot([](const auto& s) { return s["tray"] == true; }).is_null());

  // Closing hides it to the notification area, with the hint once.
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_TRUE(becomes_visible(window, false));
  ASSERT_TRUE(services.wait([&] { return !services.notifications().empty(); }));
  const auto hint = services.notifications().front();
  EXPECT_EQ(hint.summary, "Tarvenholt Launcher is still running");
  EXPECT_EQ(first.running(), true);
  // Its click brings the window back.
  services.click(hint);
  EXPECT_TRUE(becomes_visible(window, true));
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_TRUE(becomes_visible(window, false));

  // A second plain start brings it forward and ends at once.
  {
    Launcher second(package, home, {}, /*control=*/false, "second");
    EXPECT_EQ(second.wait(zav_testkit::kEventDeadline), 0) << second.err();
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(second.err(), "");
  }
  EXPECT_TRUE(becomes_visible(window, true));
  EXPECT_EQ(window.state()["shows"], 1);

  // A second start in tray mode changes nothing.
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_TRUE(becomes_visible(window, false));
  {
    Launcher second(package, home, {"--tray"}, /*control=*/false, "second-tray");
    EXPECT_EQ(second.wait(zav_testkit::kEventDeadline), 0) << second.err();
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(second.err(), "");
  }
  EXPECT_EQ(window.state()["visible"], false);
  // A request of the test's own, taken after any the tray start sent: the
  // window has counted no other.
  ASSERT_TRUE(request_show_and_wait(home.show_socket()));
  EXPECT_EQ(window.state()["shows"], 2);
  EXPECT_EQ(services.notifications().size(), 1u);  // the hint is shown once

  // The tray's Quit ends it.
  EXPECT_EQ(window.command("tray quit"), "ok");
  EXPECT_EQ(first.wait(zav_testkit::kEventDeadline), 0) << first.err();
}

// Nothing else could bring a hidden window back.
TEST(WindowEndToEnd, ATrayStartWithoutANotificationAreaShowsTheWindow) {
  desktop();
  Home home;
  Package package(site().distribution());
  Launcher launcher(package, home, {"--tray"});
  Window window(home);
  EXPECT_TRUE(becomes_visible(window, true)) << launcher.err();
  EXPECT_EQ(window.state()["tray"], false);
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

// A folder install refuses for good is refused by Save folder in install's
// words; one saved before (by an older launcher) fails its install with that
// reason on show and the way to Settings, not Try again.
TEST(WindowEndToEnd, AFolderInstallRefusesIsNotSavedAndItsFailureLeadsToSettings) {
  desktop();
  Home home;
  std::string long_root = home.local_app_data().string();
  while (long_root.size() < 223) long_root += "/Tarvenholt";
  long_root.resize(223);
  // A final "/" would be read away, whatever length the temporary folder has.
  if (long_root.back() == '/') long_root.back() = 'x';
  fs::create_directories(home.settings_file().parent_path());
  const std::string saved = nlohmann::json{{"root", long_root}}.dump();
  zav_testkit::write_text(home.settings_file().string(), saved);
  Package package(site().distribution());
  Launcher launcher(package, home);
  Window window(home);
  const std::string too_long =
      "install folder is too long: 223 characters, the game supports at most 153 (the game's "
      "longest file path must fit its 256-character buffers); choose a shorter folder such as "
      "C:\\Games\\Tarvenholt";

  // Install would refuse the folder: the launcher finds that in the folder
  // at start, and the card leads to Settings with install's reason.
  ASSERT_EQ(window.wait_text(kPrimary, "Open Settings"), "Open Settings") << launcher.err();
  EXPECT_EQ(window.wait_text("document.getElementById('failure-message').textContent", too_long),
            too_long);
  EXPECT_EQ(window.eval("document.getElementById('failure-title').textContent"),
            "The installation folder cannot be used");
  EXPECT_EQ(window.eval("document.getElementById('retry-button').textContent"), "Open Settings");
  window.screenshot("5-install-refused-for-good");
  // A rescan finds it again.
  window.click("check-button");
  EXPECT_EQ(window.eval(kPrimary), "Checking local status…");
  EXPECT_EQ(window.wait_text(kPrimary, "Open Settings"), "Open Settings");

  // Settings, with the keyboard in the folder field, and the same folder
  // typed again: refused, not saved.
  window.click("retry-button");
  EXPECT_EQ(window.wait_text("String(document.getElementById('settings-dialog').open)", "true"),
            "true");
  EXPECT_EQ(window.eval("document.activeElement.id"), "root-input");
  window.screenshot("5b-settings-from-the-failure");
  const std::string submit = save_folder_script(long_root);
  ASSERT_EQ(window.eval(submit), "saving");
  EXPECT_EQ(window.wait_text("document.getElementById('settings-error').textContent", too_long),
            too_long);
  EXPECT_EQ(window.eval("String(document.getElementById('settings-dialog').open)"), "true");
  EXPECT_EQ(zav_testkit::slurp(home.settings_file()), saved);
  window.screenshot("6-save-folder-refused");

  // A folder install can take is saved, and the dialog closes.
  const std::string fresh = (home.local_app_data() / "Games" / "Tarvenholt").string();
  ASSERT_EQ(window.eval(save_folder_script(fresh)), "saving");
  EXPECT_EQ(window.wait_text("String(document.getElementById('settings-dialog').open)", "false"),
            "false");
  EXPECT_EQ(nlohmann::json::parse(zav_testkit::slurp(home.settings_file()), nullptr, false),
            (nlohmann::json{{"root", fresh}}));
  // Another folder: the card's own action again.
  EXPECT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt");

  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

// Polls the page's events, a tenth of a second apart, until `holds`.
bool events_come_to(Window& window, const std::function<bool(Window&)>& holds,
                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds(window)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The results of `action` the page has had so far.
std::vector<nlohmann::json> results_of(Window& window, const std::string& action) {
  std::vector<nlohmann::json> found;
  for (const auto& event : window.driver().events()) {
    if (is_event(event, "result", action)) found.push_back(event);
  }
  return found;
}

// The text of an element of the page, as a script.
std::string message_of(const std::string& id) {
  return "document.getElementById('" + id + "').textContent";
}

// Asks `ask` a tenth of a second apart until it answers `expected`; the last answer.
std::string wait_for_text(const std::function<std::string()>& ask, const std::string& expected,
                          std::chrono::milliseconds limit = zav_testkit::kEventDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string value;
  while ((value = ask()) != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  return value;
}

// What stands in a folder's way is worked out off the window's loop: while
// the folder's check is held before it lists anything, the page and its
// controls answer (Settings, Save of another folder); the refusal comes once
// the check is let go, and the Save's answer once its own check is.
TEST(WindowEndToEnd, WhileTheFolderCheckIsHeldTheWindowAnswers) {
  desktop();
  Home home;
  const fs::path root = home.local_app_data() / "Player folder";
  fs::create_directories(root);
  zav_testkit::write_text((root / "notes.txt").string(), "the player's own");
  fs::create_directories(home.settings_file().parent_path());
  zav_testkit::write_text(home.settings_file().string(),
                          nlohmann::json{{"root", root.string()}}.dump());
  Package package(site().distribution());
  const zav_testkit::ScopedEnv hold("ZAV_TEST_HOLD_FOLDER_CHECK", "1");
  Launcher launcher(package, home);
  Window window(home);
  const std::string refusal = root.string() +
                              " holds other files and no installation; choose an "
                              "empty or new folder";

  // The status run has ended and the check waits at the gate.
  ASSERT_EQ(wait_for_text([&] { return window.command("folder-check waiting"); }, "1"), "1")
      << launcher.err();
  ASSERT_EQ(window.wait_text("String(document.getElementById('check-button').disabled)", "false"),
            "false");
  EXPECT_NE(window.eval(kPrimary), "Open Settings");
  // Settings opens and the launcher answers its action with a snapshot.
  const std::size_t before = window.driver().events().size();
  window.click("settings-button");
  EXPECT_EQ(window.wait_text("String(document.getElementById('settings-dialog').open)", "true"),
            "true");
  ASSERT_TRUE(events_come_to(
      window, [&](Window& w) { return w.driver().events().size() > before; },
      zav_testkit::kEventDeadline));
  window.click("settings-cancel");
  EXPECT_EQ(window.wait_text("String(document.getElementById('settings-dialog').open)", "false"),
            "false");
  EXPECT_EQ(window.command("folder-check let-go"), "ok");
  EXPECT_EQ(window.wait_text(kPrimary, "Open Settings"), "Open Settings") << launcher.err();
  EXPECT_EQ(window.wait_text(message_of("failure-message"), refusal), refusal);
  EXPECT_EQ(window.eval(message_of("failure-title")), "The installation folder cannot be used");

  // Save of another folder waits for its own check, the page answering.
  EXPECT_EQ(window.command("folder-check hold"), "ok");
  window.click("primary-button");
  EXPECT_EQ(window.wait_text("String(document.getElementById('settings-dialog').open)", "true"),
            "true");
  const fs::path other = home.local_app_data() / "Other";
  EXPECT_EQ(window.eval(save_folder_script(other.string())), "saving");
  ASSERT_EQ(wait_for_text([&] { return window.command("folder-check waiting"); }, "1"), "1");
  EXPECT_TRUE(results_of(window, "save_settings").empty());
  EXPECT_EQ(window.eval("String(document.getElementById('settings-dialog').open)"), "true");
  EXPECT_EQ(window.eval("String(1 + 1)"), "2");
  EXPECT_EQ(window.command("folder-check let-go"), "ok");
  ASSERT_TRUE(events_come_to(
      window, [](Window& w) { return results_of(w, "save_settings").size() == 1; },
      zav_testkit::kEventDeadline));
  EXPECT_EQ(results_of(window, "save_settings")[0]["exit"], 0);
  EXPECT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt");
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

// An installation at fault shows status's own error and remedy, and the
// release as installed, not what install would refuse in the folder: a file
// at userdata beside the player's logs/server.log.
TEST(WindowEndToEnd, AnInstallationAtFaultShowsStatusErrorAndItsRelease) {
  desktop();
  Home home;
  Package package(site().distribution());
  const fs::path root = home.local_app_data() / "Tarvenholt";
  Launcher launcher(package, home);
  Window window(home);
  ASSERT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt")
      << launcher.err();
  window.click("primary-button");
  ASSERT_EQ(window.wait_text(kPrimary, "Play Tarvenholt", zav_testkit::kEventDeadline),
            "Play Tarvenholt")
      << launcher.err();
  zav_testkit::write_text((root / "logs" / "server.log").string(), "the player's own");
  fs::remove_all(root / "userdata");
  zav_testkit::write_text((root / "userdata").string(), "a file");
  const std::string fault = (root / "userdata").string() +
                            " is a file, not the folder the game needs there; move it elsewhere";
  window.click("check-button");
  EXPECT_EQ(window.wait_text(message_of("failure-message"), fault), fault) << launcher.err();
  EXPECT_EQ(window.wait_text(kPrimary, "Rescan"), "Rescan");
  EXPECT_EQ(window.eval(message_of("failure-title")), "The installation needs attention");
  EXPECT_EQ(window.eval(message_of("installed-version")), "demo-1.0");
  EXPECT_EQ(window.eval(message_of("state-pill")), "Needs attention");
  window.screenshot("installation-at-fault");
  // The player moves the file away: the rescan finds the installation whole.
  fs::remove(root / "userdata");
  window.click("retry-button");
  EXPECT_EQ(window.wait_text(kPrimary, "Play Tarvenholt"), "Play Tarvenholt") << launcher.err();
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

// The card's verdict on the installation: pill | title | version | primary.
constexpr const char* kVerdict =
    "['state-pill', 'client-title', 'installed-version', 'primary-button']"
    ".map(function (id) { return document.getElementById(id).textContent; }).join('|')";

// Starts recording what the player could read as "no game here": each text
// of the card and the primary button as the page sets it, and the bar's
// drawn width whenever the dock comes to rest on "Client ready".
constexpr const char* kRecordVerdicts =
    "(function () { window.recordedTexts = []; window.readyWidths = [];"
    " var fill = document.getElementById('progress-fill');"
    " var o = new MutationObserver(function (records) { records.forEach(function (r) {"
    "   Array.prototype.forEach.call(r.addedNodes, function (n) {"
    "     if (n.nodeType !== 3) return; recordedTexts.push(n.data);"
    "     if (n.data === 'Client ready') readyWidths.push(getComputedStyle(fill).width); });"
    " }); });"
    " ['state-pill', 'client-title', 'installed-version', 'primary-button', 'operation-label']"
    "   .forEach(function (id) { o.observe(document.getElementById(id), { childList: true }); });"
    " return 'recording'; })()";

// What the recorded texts hold of a verdict that the game is not installed.
constexpr const char* kNoneVerdicts =
    "recordedTexts.filter(function (t) { return ['Not installed', 'Install Tarvenholt',"
    " 'Your journey begins here', 'Ready to install'].indexOf(t) >= 0; }).join(',')";

// Until the first status run and, after a failed one, the folder's check
// have answered, the window says nothing of the installation: no "Not
// installed", no Install, no part-filled bar under "Client ready". A rescan
// that fails keeps the release on show while the check runs.
TEST(WindowEndToEnd, UntilStatusAndTheFolderCheckAnswerTheWindowGivesNoVerdict) {
  desktop();
  Home home;
  Package package(site().distribution());
  const fs::path root = home.local_app_data() / "Tarvenholt";
  const std::string ready = "Ready|Ready to play|demo-1.0|Play Tarvenholt";
  const std::string at_fault = "Needs attention|Installation needs attention|demo-1.0|Rescan";
  const std::string fault = (root / "userdata").string() +
                            " is a file, not the folder the game needs there; move it elsewhere";
  const auto held = [](Window& window, const std::string& gate) {
    return wait_for_text([&] { return window.command(gate + " waiting"); }, "1") == "1";
  };
  {
    Launcher launcher(package, home);
    Window window(home);
    ASSERT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt")
        << launcher.err();
    window.click("primary-button");
    ASSERT_EQ(window.wait_text(kVerdict, ready), ready) << launcher.err();
    // A rescan that fails while the check is held: the release stays.
    fs::remove_all(root / "userdata");
    zav_testkit::write_text((root / "userdata").string(), "a file");
    EXPECT_EQ(window.command("folder-check hold"), "ok");
    ASSERT_EQ(window.eval(kRecordVerdicts), "recording");
    window.click("check-button");
    ASSERT_TRUE(held(window, "folder-check")) << launcher.err();
    EXPECT_EQ(window.wait_text(kVerdict, at_fault), at_fault);
    EXPECT_EQ(window.eval(message_of("failure-message")), fault);
    window.screenshot("rescan-failed-check-held");
    EXPECT_EQ(window.command("folder-check let-go"), "ok");
    ASSERT_TRUE(
        zav_testkit::wait_for([&] { return window.command("folder-check waiting") == "0"; }));
    EXPECT_EQ(window.wait_text(kVerdict, at_fault), at_fault);
    EXPECT_EQ(window.eval(kNoneVerdicts), "");
    EXPECT_EQ(window.command("close"), "ok");
    EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
  }
  const std::string checking = "Working|Checking local status|Checking…|Checking local status…";
  {
    // A start whose first status fails: held, then its check held.
    const zav_testkit::ScopedEnv hold_status("ZAV_TEST_HOLD_STATUS_END", "1");
    const zav_testkit::ScopedEnv hold_check("ZAV_TEST_HOLD_FOLDER_CHECK", "1");
    Launcher launcher(package, home);
    Window window(home);
    ASSERT_TRUE(held(window, "status-end")) << launcher.err();
    EXPECT_EQ(window.wait_text(kVerdict, checking), checking);
    window.screenshot("first-status-held");
    ASSERT_EQ(window.eval(kRecordVerdicts), "recording");
    EXPECT_EQ(window.command("status-end let-go"), "ok");
    ASSERT_TRUE(held(window, "folder-check")) << launcher.err();
    const std::string waiting = "Checking|Checking local files|Checking…|Checking local status…";
    EXPECT_EQ(window.wait_text(kVerdict, waiting), waiting);
    EXPECT_EQ(window.eval("String(document.getElementById('failure').hidden)"), "true");
    window.screenshot("first-status-failed-check-held");
    EXPECT_EQ(window.command("folder-check let-go"), "ok");
    EXPECT_EQ(window.wait_text(kVerdict, at_fault), at_fault) << launcher.err();
    EXPECT_EQ(window.eval(message_of("failure-message")), fault);
    EXPECT_EQ(window.eval(kNoneVerdicts), "");
    EXPECT_EQ(window.command("close"), "ok");
    EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
  }
  fs::remove(root / "userdata");
  {
    // A start of the installation in order, its first status held.
    const zav_testkit::ScopedEnv hold_status("ZAV_TEST_HOLD_STATUS_END", "1");
    Launcher launcher(package, home);
    Window window(home);
    ASSERT_TRUE(held(window, "status-end")) << launcher.err();
    EXPECT_EQ(window.wait_text(kVerdict, checking), checking);
    ASSERT_EQ(window.eval(kRecordVerdicts), "recording");
    EXPECT_EQ(window.command("status-end let-go"), "ok");
    EXPECT_EQ(window.wait_text(kVerdict, ready), ready) << launcher.err();
    EXPECT_EQ(window.eval(kNoneVerdicts), "");
    EXPECT_EQ(window.eval("readyWidths.join(',')"), "0px");
    EXPECT_EQ(window.command("close"), "ok");
    EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
  }
}

// A Save waits for its own answer: while its folder's check is held, the
// tray's Play installs (nothing is installed yet) and ends; the card and the
// dock show the install as it runs, and the dialog stays busy with the Save.
TEST(WindowEndToEnd, ASaveStaysPendingUntilItsOwnAnswer) {
  desktop();
  Home home;
  Package package(site().distribution());
  Launcher launcher(package, home);
  Window window(home);
  ASSERT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt")
      << launcher.err();
  EXPECT_EQ(window.command("folder-check hold"), "ok");
  window.click("settings-button");
  EXPECT_EQ(window.wait_text("String(document.getElementById('settings-dialog').open)", "true"),
            "true");
  const fs::path other = home.local_app_data() / "Other";
  EXPECT_EQ(window.eval(save_folder_script(other.string())), "saving");
  ASSERT_EQ(wait_for_text([&] { return window.command("folder-check waiting"); }, "1"), "1");
  const std::size_t before = window.driver().events().size();
  EXPECT_EQ(window.command(R"(post {"type":"menu","id":"play"})"), "ok");
  EXPECT_EQ(window.wait_text(kPrimary, "Installing client…"), "Installing client…");
  EXPECT_NE(window.eval("document.getElementById('operation-label').textContent"),
            "Saving installation folder");
  EXPECT_EQ(window.eval("document.getElementById('settings-save').textContent"), "Saving…");
  ASSERT_TRUE(events_come_to(
      window,
      [&](Window& w) {
        const auto all = w.driver().events();
        bool ended = false;
        for (std::size_t i = before; i < all.size(); ++i) {
          if (is_event(all[i], "result", "install")) ended = true;
          if (ended && is_event(all[i], "snapshot") && all[i]["state"]["busy_action"].is_null())
            return true;
        }
        return false;
      },
      zav_testkit::kEventDeadline))
      << launcher.err();
  ASSERT_EQ(results_of(window, "install").size(), 1u);
  EXPECT_EQ(results_of(window, "install")[0]["exit"], 0);
  EXPECT_TRUE(results_of(window, "update").empty());
  EXPECT_TRUE(results_of(window, "save_settings").empty());
  const std::string saving = "Saving…|true|true";
  constexpr const char* kSave =
      "[document.getElementById('settings-save').textContent,"
      " document.getElementById('settings-cancel').disabled,"
      " document.getElementById('settings-dialog').open].join('|')";
  EXPECT_EQ(window.eval(kSave), saving);
  window.screenshot("save-pending-after-play");
  EXPECT_EQ(window.command("folder-check let-go"), "ok");
  ASSERT_TRUE(events_come_to(
      window, [](Window& w) { return results_of(w, "save_settings").size() == 1; },
      zav_testkit::kEventDeadline));
  EXPECT_EQ(results_of(window, "save_settings")[0]["exit"], 0);
  EXPECT_EQ(window.wait_text(kSave, "Save folder|false|false"), "Save folder|false|false");
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

// An installation that lost state.json can only be reset: the window offers
// the reset in the refusal's box, says what goes first, and runs it.
TEST(WindowEndToEnd, AFolderThatLostItsRecordsIsResetFromTheWindow) {
  desktop();
  Home home;
  Package package(site().distribution());
  Launcher launcher(package, home);
  Window window(home);
  const fs::path root = home.local_app_data() / "Tarvenholt";
  ASSERT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt")
      << launcher.err();
  window.click("primary-button");
  ASSERT_EQ(window.wait_text(kPrimary, "Play Tarvenholt"), "Play Tarvenholt") << launcher.err();
  ASSERT_EQ(results_of(window, "install").size(), 1u);

  // The records go; the player's own data stays beside the releases.
  fs::remove(root / "state.json");
  fs::create_directories(root / "userdata");
  zav_testkit::write_text((root / "userdata" / "notes.txt").string(), "the player's own");
  window.click("check-button");
  ASSERT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt");
  window.click("primary-button");
  ASSERT_TRUE(events_come_to(
      window, [](Window& w) { return results_of(w, "install").size() == 2; },
      zav_testkit::kEventDeadline));
  const auto refused = results_of(window, "install").back();
  EXPECT_EQ(refused["fields"]["class"], "state-corrupt") << refused.dump();
  EXPECT_TRUE(
      refused["fields"].value("message", "").ends_with("; only install --reset recovers it"))
      << refused.dump();
  EXPECT_EQ(
      window.wait_text("document.getElementById('retry-button').textContent", "Reset installation"),
      "Reset installation");
  EXPECT_EQ(window.eval("document.getElementById('failure-title').textContent"),
            "Installing client could not finish");
  window.screenshot("7-lost-records-reset-offered");

  // Confirmed first, with Cancel under the keyboard.
  window.click("retry-button");
  EXPECT_EQ(window.wait_text("String(document.getElementById('reset-dialog').open)", "true"),
            "true");
  EXPECT_EQ(window.eval("document.activeElement.id"), "reset-cancel");
  EXPECT_EQ(window.eval("document.getElementById('reset-removes').textContent"),
            "The launcher removes the installed game releases from " + root.string() +
                ", with its downloads and records there, and then installs the game again.");
  EXPECT_EQ(window.eval("document.getElementById('reset-keeps').textContent"),
            "Your userdata folder is kept, and so is anything else in the folder that the "
            "launcher did not make.");
  window.screenshot("8-reset-confirmation");
  window.click("reset-confirm");
  ASSERT_TRUE(events_come_to(
      window, [](Window& w) { return results_of(w, "install").size() == 3; },
      zav_testkit::kEventDeadline))
      << launcher.err();
  const auto reset = results_of(window, "install").back();
  EXPECT_EQ(reset["exit"], 0) << reset.dump();
  EXPECT_EQ(window.wait_text(kPrimary, "Play Tarvenholt"), "Play Tarvenholt");
  EXPECT_EQ(window.eval("String(document.getElementById('failure').hidden)"), "true");
  EXPECT_TRUE(fs::exists(root / "state.json"));
  EXPECT_EQ(zav_testkit::slurp(root / "userdata" / "notes.txt"), "the player's own");
  EXPECT_NE(zav_testkit::slurp(root / "logs" / "launcher.log").find("install --reset"),
            std::string::npos);

  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

// An uninstall cut short after the trust key leaves the state alone: the
// window tells the player so, and its primary button installs the game again.
TEST(WindowEndToEnd, AnInstallationWhoseRemovalWasCutShortIsInstalledAgainFromTheWindow) {
  desktop();
  Home home;
  Package package(site().distribution());
  Launcher launcher(package, home);
  Window window(home);
  const fs::path root = home.local_app_data() / "Tarvenholt";
  ASSERT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt")
      << launcher.err();
  window.click("primary-button");
  ASSERT_EQ(window.wait_text(kPrimary, "Play Tarvenholt"), "Play Tarvenholt") << launcher.err();

  // What the uninstaller leaves when it is killed between the key and the state.
  for (const char* name : {"versions", "staging", "meta", "downloads", "userdata", "logs"}) {
    fs::remove_all(root / name);
  }
  fs::remove(root / "trust" / "minisign.pub");
  window.click("check-button");
  ASSERT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt")
      << launcher.err();
  EXPECT_NE(window.eval("document.getElementById('failure-technical').textContent")
                .find(" is an installation whose removal was cut short; run the uninstaller "
                      "again to finish it, or run install to install the game again"),
            std::string::npos);
  window.click("primary-button");
  ASSERT_EQ(window.wait_text(kPrimary, "Play Tarvenholt"), "Play Tarvenholt") << launcher.err();
  EXPECT_TRUE(fs::exists(root / "trust" / "minisign.pub"));
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

// With reports waiting and the ingest down, every pass has a line to log: it
// goes into an installation's log, never into a saved folder that is none,
// and the passes leave that folder's userdata/Errors as they found it.
TEST(WindowEndToEnd, ACrashReportPassLogsOnlyIntoAnInstallation) {
  desktop();
  zav_testkit::FaultServer ingest(zav_testkit::TestCa{site().host().ca_dir()});
  // The first report is taken, every later one refused.
  ingest.set_script({{"/api/errors/v1/events",
                      {{{"status", 201}}, {{"status", 503}, {"reason", "Service Unavailable"}}}}});
  auto spec = site().distribution();
  spec.website_url = ingest.base_url();
  Package package(spec);
  auto data = [](const Home& home) { return home.local_app_data() / "Brindlemoor"; };
  auto report_waits = [&](const Home& home) {
    fs::create_directories(data(home) / "crash-spool");
    zav_testkit::write_text((data(home) / "crash-reporting.json").string(),
                            R"({"enabled":true,"install_id":"00112233445566778899aabbccddeeff"})");
    zav_testkit::write_text((data(home) / "crash-spool" / "0123456789abcdef.json").string(),
                            R"({"message":"waiting"})");
  };
  auto posts = [&] { return ingest.requests("/api/errors/v1/events").size(); };

  {
    // A folder of the player's that install refuses, saved all the same.
    Home home;
    const fs::path folder = home.local_app_data() / "My Tarvenholt";
    fs::create_directories(folder / "logs");
    zav_testkit::write_text((folder / "logs" / "launcher.log").string(), "my own notes\n");
    zav_testkit::write_text((folder / "notes.txt").string(), "mine");
    const fs::path errors = folder / "userdata" / "Errors";
    fs::create_directories(errors);
    for (int i = 0; i < 7; ++i) {
      const fs::path dump = errors / ("20261214-10150" + std::to_string(i) + "-1.dmp");
      zav_testkit::write_text(dump.string(), i < 6 ? "MDMP dump" : "my own notes");
      fs::last_write_time(dump, fs::file_time_type::clock::now() - std::chrono::minutes(10 + i));
    }
    fs::create_directories(home.settings_file().parent_path());
    zav_testkit::write_text(home.settings_file().string(),
                            nlohmann::json{{"root", folder.string()}}.dump());
    report_waits(home);
    const auto before = zav_testkit::folder_tree(folder);
    Launcher launcher(package, home);
    Window window(home);
    ASSERT_TRUE(zav_testkit::wait_for([&] { return posts() >= 1; }, zav_testkit::kEventDeadline))
        << launcher.err();
    // The pass after a rescan runs with no worker under way: it would bound
    // the dumps before it sends, and its refused report leaves a line to log.
    zav_testkit::write_text((data(home) / "crash-spool" / "1123456789abcdef.json").string(),
                            R"({"message":"waiting too"})");
    const std::string rescan = "document.getElementById('check-button')";
    ASSERT_EQ(window.wait_text("String(!!" + rescan + " && !" + rescan + ".disabled)", "true"),
              "true");
    window.click("check-button");
    ASSERT_TRUE(zav_testkit::wait_for([&] { return posts() >= 2; }, zav_testkit::kEventDeadline))
        << launcher.err();
    EXPECT_EQ(window.command("close"), "ok");
    EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
    EXPECT_EQ(zav_testkit::folder_tree(folder), before);
  }

  // An installation's log has the line.
  Home home;
  Launcher launcher(package, home);
  Window window(home);
  const fs::path log = home.local_app_data() / "Tarvenholt" / "logs" / "launcher.log";
  ASSERT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt")
      << launcher.err();
  window.click("primary-button");
  ASSERT_EQ(window.wait_text(kPrimary, "Play Tarvenholt"), "Play Tarvenholt") << launcher.err();
  report_waits(home);
  window.click("check-button");
  std::string text;
  ASSERT_TRUE(zav_testkit::wait_for(
      [&] {
        text = zav_testkit::slurp(log);
        const auto at = text.find("crash reports: ingest returned HTTP 503");
        return at != std::string::npos && text.find('\n', at) != std::string::npos;
      },
      zav_testkit::kEventDeadline))
      << text << launcher.err();
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

// A reset refused for the player's files leads to Settings for as long as
// the files are there, also in a launcher started again; once the player
// has moved them out, a rescan leads back to installing.
TEST(WindowEndToEnd, AResetRefusedForThePlayersFilesLastsUntilTheyAreMovedOut) {
  desktop();
  Home home;
  Package package(site().distribution());
  const fs::path root = home.local_app_data() / "Tarvenholt";
  const std::string refusal = root.string() +
                              " holds logs/notes.txt, which the launcher did not make; move them "
                              "out of " +
                              root.string() + " or choose an empty or new folder";
  const std::string message = "document.getElementById('failure-message').textContent";
  {
    Launcher launcher(package, home);
    Window window(home);
    ASSERT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt")
        << launcher.err();
    window.click("primary-button");
    ASSERT_EQ(window.wait_text(kPrimary, "Play Tarvenholt"), "Play Tarvenholt") << launcher.err();
    // The records go, and the player keeps notes in the launcher's logs.
    fs::remove(root / "state.json");
    zav_testkit::write_text((root / "logs" / "notes.txt").string(), "the player's own");
    window.click("check-button");
    EXPECT_EQ(window.wait_text(kPrimary, "Open Settings"), "Open Settings") << launcher.err();
    EXPECT_EQ(window.wait_text(message, refusal), refusal);
    EXPECT_EQ(window.command("close"), "ok");
    EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
  }
  Launcher launcher(package, home, {}, true, "again");
  Window window(home);
  EXPECT_EQ(window.wait_text(kPrimary, "Open Settings"), "Open Settings") << launcher.err();
  EXPECT_EQ(window.wait_text(message, refusal), refusal);
  fs::rename(root / "logs" / "notes.txt", home.local_app_data() / "notes.txt");
  window.click("check-button");
  EXPECT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt");
  // Install offers the reset (once the status refresh after it is done),
  // which now goes through.
  window.click("primary-button");
  const std::string reset_offered =
      "(function () { var b = document.getElementById('retry-button');"
      " return b.hidden ? '' : b.textContent; })()";
  ASSERT_EQ(window.wait_text(reset_offered, "Reset installation"), "Reset installation");
  window.click("retry-button");
  EXPECT_EQ(window.wait_text("String(document.getElementById('reset-dialog').open)", "true"),
            "true");
  window.click("reset-confirm");
  EXPECT_EQ(window.wait_text(kPrimary, "Play Tarvenholt", zav_testkit::kEventDeadline),
            "Play Tarvenholt")
      << launcher.err();
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

// The game is watched in the saved folder only: while it runs, Save folder
// refuses another, so Play there cannot start a second game.
TEST(WindowEndToEnd, WhileTheGameRunsSaveFolderRefuses) {
  desktop();
  Home home;
  Package package(site().distribution());
  Launcher launcher(package, home);
  Window window(home);
  const fs::path root = home.local_app_data() / "Tarvenholt";
  ASSERT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt")
      << launcher.err();
  const std::string saved = zav_testkit::slurp(home.settings_file());

  // A client runs from the folder's releases.
  const fs::path client = root / "versions" / "demo-1.0" / "Tarvenholt.exe";
  fs::create_directories(client.parent_path());
  fs::copy_file("/bin/sleep", client);
  std::optional<zav_testkit::ChildProcess> game(std::in_place,
                                                std::vector<std::string>{client.string(), "600"});
  ASSERT_FALSE(
      window.wait_snapshot([](const auto& s) { return s["game_running"] == true; }).is_null());

  window.click("settings-button");
  ASSERT_EQ(window.wait_text("String(document.getElementById('settings-dialog').open)", "true"),
            "true");
  const std::string other = (home.local_app_data() / "Other").string();
  const std::string submit = save_folder_script(other);
  ASSERT_EQ(window.eval(submit), "saving");
  const std::string refusal =
      "Only one game can run at a time; close Tarvenholt before changing the installation "
      "folder.";
  EXPECT_EQ(window.wait_text("document.getElementById('settings-error').textContent", refusal),
            refusal);
  EXPECT_EQ(window.eval("String(document.getElementById('settings-dialog').open)"), "true");
  EXPECT_EQ(zav_testkit::slurp(home.settings_file()), saved);
  window.screenshot("9-save-folder-while-the-game-runs");

  // Once it has ended, the same save goes through.
  game.reset();
  ASSERT_TRUE(events_come_to(
      window,
      [](Window& w) { return events_of(w, "snapshot").back()["state"]["game_running"] == false; },
      zav_testkit::kEventDeadline));
  ASSERT_EQ(window.eval(submit), "saving");
  EXPECT_EQ(window.wait_text("String(document.getElementById('settings-dialog').open)", "false"),
            "false");
  EXPECT_EQ(nlohmann::json::parse(zav_testkit::slurp(home.settings_file()), nullptr, false),
            (nlohmann::json{{"root", other}}));

  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

TEST(WindowEndToEnd, WithoutADistributionTheWindowOpensAndSaysSo) {
  desktop();
  Home home;
  Package package(std::nullopt);
  Launcher launcher(package, home);
  Window window(home);
  const auto state = window.wait_snapshot([](const nlohmann::json&) { return true; });
  ASSERT_FALSE(state.is_null()) << launcher.err();
  EXPECT_EQ(window.state()["visible"], true);
  EXPECT_EQ(state["configured"], false);
  ASSERT_TRUE(state["error"].is_string());
  EXPECT_TRUE(state["error"].get<std::string>().starts_with("No distribution configured. "))
      << state["error"];
  // No discovery: nothing suggested, nothing saved.
  EXPECT_EQ(state["default_root"], nullptr);
  EXPECT_EQ(state["root"], "");
  EXPECT_FALSE(fs::exists(home.settings_file()));
  // The page says so: the launcher's error in the failure box, no journey.
  EXPECT_EQ(window.wait_text("String(!document.getElementById('failure').hidden)", "true"), "true");
  EXPECT_EQ(window.eval("document.getElementById('failure-title').textContent"),
            "Launcher package is incomplete");
  EXPECT_EQ(window.eval("document.getElementById('failure-technical').textContent"),
            state["error"].get<std::string>());
  EXPECT_EQ(window.eval("document.getElementById('client-title').textContent"),
            "Launcher setup required");
  // One state throughout: no folder can help, and no update can be looked for.
  EXPECT_EQ(window.eval(kPrimary), "Launcher setup required");
  EXPECT_EQ(window.eval("String(document.getElementById('primary-button').disabled)"), "true");
  EXPECT_EQ(window.eval("document.getElementById('operation-label').textContent"),
            "Launcher setup required");
  EXPECT_EQ(window.eval("String(document.getElementById('launcher-check-button').disabled)"),
            "true");
  EXPECT_EQ(window.eval("String(document.getElementById('empty-steps').hidden)"), "true");
  EXPECT_EQ(window.eval("document.getElementById('launcher-version').textContent"),
            "Launcher 0.6.0-alpha · build 8 · setup required");

  // The page's policy, as a blocked image reports it, names no website.
  EXPECT_EQ(window.eval("document.addEventListener('securitypolicyviolation',"
                        " function (e) { window.seenPolicy = e.originalPolicy; });"
                        " new Image().src = 'https://127.0.0.1:9/probe.png'; 'armed'"),
            "armed");
  EXPECT_EQ(
      window.wait_text("String(window.seenPolicy)",
                       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                       "font-src 'self'; connect-src 'none'; base-uri 'none'; form-action 'none'; "
                       "frame-src 'none'; object-src 'none'",
                       zav_testkit::kEventDeadline),
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
      "font-src 'self'; connect-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-src 'none'; object-src 'none'");
  window.screenshot("4-no-distribution");

  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

// The desktop ties the window to the launcher's entry from the start: taskbar
// progress names that entry from the first install, long before any
// notification. An entry that starts the launcher with the session gains the
// class and the icon as well.
TEST(WindowEndToEnd, AtStartTheDesktopEntriesNameTheWindowAndItsIcon) {
  desktop();
  Home home;
  Package package(std::nullopt);
  const auto env = home.environment();
  const fs::path autostart =
      fs::path(*env.at("XDG_CONFIG_HOME")) / "autostart" / "tarvenholt-launcher.desktop";
  fs::create_directories(autostart.parent_path());
  zav_testkit::write_text(autostart.string(),
                          "[Desktop Entry]\nType=Application\nName=Tarvenholt Launcher\nExec=\"" +
                              package.executable().string() + "\" --tray\nTerminal=false\n");
  Launcher launcher(package, home);
  Window window(home);
  ASSERT_FALSE(window.wait_snapshot([](const nlohmann::json&) { return true; }).is_null())
      << launcher.err();
  const std::string klass = window.state().value("class", "");
  const std::string window_class = klass.substr(klass.find('/') + 1);
  ASSERT_EQ(window_class, "TarvenholtLauncherWindow") << klass;

  const fs::path identity =
      fs::path(*env.at("XDG_DATA_HOME")) / "applications" / "Tarvenholt.Launcher.desktop";
  for (const fs::path& entry : {identity, autostart}) {
    SCOPED_TRACE(entry.string());
    const std::string text = zav_testkit::slurp(entry);
    EXPECT_NE(text.find("\nStartupWMClass=" + window_class + "\n"), std::string::npos) << text;
    const auto at = text.find("\nIcon=");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string icon = text.substr(at + 6, text.find('\n', at + 1) - at - 6);
    EXPECT_EQ(zav_testkit::slurp(icon).substr(1, 3), "PNG") << icon;
  }
  EXPECT_NE(zav_testkit::slurp(autostart).find("\nExec=\"" + package.executable().string() +
                                               "\" --tray\n"),
            std::string::npos);

  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

}  // namespace
}  // namespace zav_window_test
