// The action dock and the client card while a transfer or a game start runs,
// in the real window: what the player reads there never steps back and always
// names what is happening.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "zav-launcher-ui/app/tests/window_fixture.h"

// A namespace of its own: the folder builds as one unit beside the end-to-end tests.
namespace zav_window_test::progress {
namespace {

// The dock's and the card's texts: label | detail | percent | version.
constexpr const char* kDock =
    "['operation-label', 'progress-detail', 'progress-percent', 'installed-version']"
    ".map(function (id) { return document.getElementById(id).textContent; }).join('|')";

// The card's title and description.
constexpr const char* kCard =
    "['client-title', 'client-description']"
    ".map(function (id) { return document.getElementById(id).textContent; }).join('|')";

// The failure box's title, or nothing while it is hidden.
constexpr const char* kFailure =
    "document.getElementById('failure').hidden ? '' : "
    "document.getElementById('failure-title').textContent";

// demo-1.0 installed and ready, the window without a tray icon.
nlohmann::json installed_state() {
  nlohmann::json state = first_start_state();
  state.merge_patch({{"installed", true},
                     {"ready", true},
                     {"active", "demo-1.0"},
                     {"versions", {{{"id", "demo-1.0"}, {"status", "good"}}}},
                     {"tray", false},
                     {"prefs", {{"close_to_tray", false}}},
                     {"crash_reports", false},
                     {"crash_reports_available", false}});
  return state;
}

// Play on an installation one release behind: the update brings demo-1.1,
// then the game starts. The page is given the launcher's events as it sends
// them; a launcher without a distribution sends nothing meanwhile.
TEST(WindowProgress, TheGameStartShowsItsOwnTextsAndTheReleaseItStarts) {
  desktop();
  Home home;
  Package package(std::nullopt);
  Launcher launcher(package, home);
  Window window(home);
  ASSERT_FALSE(window.wait_snapshot([](const nlohmann::json&) { return true; }).is_null())
      << launcher.err();
  const auto send = [&](const nlohmann::json& event) {
    ASSERT_EQ(window.eval("window.launcherEvent(" + event.dump() + "); 'sent'"), "sent");
  };
  const auto snapshot = [&](nlohmann::json state) {
    send({{"type", "snapshot"}, {"state", std::move(state)}});
  };
  const std::string starting =
      "Launching game|Waiting for the game to start. This may take up to a minute.||";

  nlohmann::json updating = installed_state();
  updating["busy_action"] = "update";
  updating["play_after_update"] = true;
  snapshot(updating);
  send({{"type", "progress"}, {"phase", "check"}, {"release", "demo-1.0"}});
  send({{"type", "result"},
        {"action", "update"},
        {"exit", 0},
        {"play", true},
        {"fields",
         {{"command", "update"}, {"exit", 0}, {"outcome", "activated"}, {"release", "demo-1.1"}}}});
  // The play run starts before any status run has seen the new release.
  nlohmann::json playing = installed_state();
  playing["busy_action"] = "play";
  snapshot(playing);
  EXPECT_EQ(window.eval(kDock), starting + "demo-1.1");
  send({{"type", "progress"}, {"phase", "launch"}, {"release", "demo-1.1"}, {"pid", 4242}});
  EXPECT_EQ(window.eval(kDock), starting + "demo-1.1");
  window.screenshot("progress-game-starting");

  send({{"type", "result"},
        {"action", "play"},
        {"exit", 0},
        {"play", false},
        {"fields",
         {{"command", "play"}, {"exit", 0}, {"outcome", "started"}, {"release", "demo-1.1"}}}});
  nlohmann::json checking = installed_state();
  checking["busy_action"] = "status";
  snapshot(checking);
  EXPECT_EQ(window.eval("document.getElementById('installed-version').textContent"), "demo-1.1");
  nlohmann::json after = installed_state();
  after["active"] = "demo-1.1";
  after["versions"] = {{{"id", "demo-1.1"}, {"status", "good"}}};
  snapshot(after);
  EXPECT_EQ(window.eval(kDock), "Client ready|Local game files are ready to launch.||demo-1.1");

  // A Play without an update before it names its release with the launch.
  playing["active"] = "demo-1.1";
  snapshot(playing);
  send({{"type", "progress"}, {"phase", "launch"}, {"release", "demo-1.2"}, {"pid", 4243}});
  EXPECT_EQ(window.eval(kDock), starting + "demo-1.2");
  // Once a snapshot without a run arrives, the card shows what is active.
  snapshot(after);
  EXPECT_EQ(window.eval("document.getElementById('installed-version').textContent"), "demo-1.1");

  // While the game runs, the dock says so in the card's words.
  const std::string running_texts =
      "Tarvenholt is running|Only one game can run at a time. Play is available again once it is "
      "closed.";
  nlohmann::json running = after;
  running["game_running"] = true;
  snapshot(running);
  EXPECT_EQ(window.eval(kCard), running_texts);
  EXPECT_EQ(window.eval(kDock), running_texts + "||demo-1.1");
  window.screenshot("progress-game-running");

  // The game quits and the launcher updates by itself: the play run's launch
  // step is not shown under it, only the update's own.
  snapshot(after);
  nlohmann::json background = after;
  background["busy_action"] = "update";
  snapshot(background);
  const std::string updating_texts = "Updating client|Preparing the operation…||demo-1.1";
  EXPECT_EQ(window.eval(kDock), updating_texts);
  send({{"type", "progress"},
        {"phase", "download"},
        {"bytes", 41 << 20},
        {"total_bytes", 100 << 20},
        {"files", 4},
        {"total_files", 10},
        {"rate_mib_s", 2.0}});
  // It fails part way; its failure stays through the status refresh after it.
  send({{"type", "result"},
        {"action", "update"},
        {"exit", 4},
        {"play", false},
        {"fields", {{"class", "network"}, {"message", "release host unreachable"}}}});
  nlohmann::json refreshing = after;
  refreshing["busy_action"] = "status";
  refreshing["error"] = "release host unreachable";
  snapshot(refreshing);
  EXPECT_EQ(window.eval(kFailure), "Updating client could not finish");
  nlohmann::json failed = after;
  failed["error"] = "release host unreachable";
  snapshot(failed);
  EXPECT_EQ(window.eval(kFailure), "Updating client could not finish");
  window.screenshot("progress-background-update-failed");
  // The host is back: the next update shows neither that failure nor its figures.
  snapshot(background);
  EXPECT_EQ(window.eval(kFailure), "");
  EXPECT_EQ(window.eval(kDock), updating_texts);
  send({{"type", "progress"},
        {"phase", "download"},
        {"bytes", 46 << 20},
        {"total_bytes", 100 << 20},
        {"files", 5},
        {"total_files", 10},
        {"rate_mib_s", 2.0}});
  EXPECT_EQ(window.eval(kDock),
            "Downloading changed files|46.0 MiB of 100.0 MiB · 5 of 10 files|46%|demo-1.1");
  EXPECT_EQ(window.eval(kFailure), "");
  window.screenshot("progress-background-update-again");

  // Paused: the status run after the pause keeps the paused figures on show.
  send({{"type", "paused"}, {"action", "update"}});
  nlohmann::json pausing = after;
  pausing["busy_action"] = "status";
  pausing["paused_action"] = "update";
  snapshot(pausing);
  const std::string paused = "Transfer paused|46.0 MiB of 100.0 MiB · 5 of 10 files|46%|demo-1.1";
  EXPECT_EQ(window.eval(kDock), paused);
  window.screenshot("progress-paused-status-run");
  pausing["busy_action"] = nullptr;
  snapshot(pausing);
  EXPECT_EQ(window.eval(kDock), paused);

  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

// One figure the dock showed: percent, bytes done and in all, files done and in all.
struct Shown {
  int percent = 0;
  double bytes = 0;
  double total = 0;
  int files = 0;
  int total_files = 0;
};

double bytes_of(const std::string& number, const std::string& unit) {
  double value = std::stod(number);
  for (const char* u : {"KiB", "MiB", "GiB"}) {
    value *= 1024;
    if (unit == u) return value;
  }
  return std::stod(number);  // "B"
}

std::optional<Shown> parse_shown(const std::string& percent, const std::string& detail) {
  static const std::regex figures(
      R"(([0-9.]+) (B|KiB|MiB|GiB) of ([0-9.]+) (B|KiB|MiB|GiB) · ([0-9]+) of ([0-9]+) files)");
  std::smatch m;
  if (percent.empty() || !std::regex_match(detail, m, figures)) return std::nullopt;
  return Shown{std::stoi(percent), bytes_of(m[1], m[2]), bytes_of(m[3], m[4]), std::stoi(m[5]),
               std::stoi(m[6])};
}

// Pause an install once some of its files are in place, then resume it: the
// resumed run counts only what is left, and its kept part late, yet from the
// paused figures on every figure shown only grows, against one total.
TEST(WindowProgress, AResumedInstallGoesOnFromWhereItsPauseLeftOff) {
  desktop();
  Home home;
  Package package(site().distribution());
  Launcher launcher(package, home);
  Window window(home);
  ASSERT_EQ(window.wait_text(kPrimary, "Install Tarvenholt"), "Install Tarvenholt")
      << launcher.err();
  window.click("primary-button");
  ASSERT_FALSE(window
                   .wait_event([](const auto& e) {
                     return is_event(e, "progress") && e.value("phase", "") == "download" &&
                            e.value("files", 0) > 0 &&
                            e.value("bytes", 0) < e.value("total_bytes", 0);
                   })
                   .is_null())
      << launcher.err();
  // Every text the dock's label and detail take from the pause on.
  ASSERT_EQ(window.eval(std::string(kRecordTexts) + "('operation-label', 'progress-detail')"),
            "recording");
  window.click("pause-button");
  ASSERT_FALSE(
      window.wait_event([](const auto& e) { return is_event(e, "paused", "install"); }).is_null())
      << launcher.err();
  ASSERT_EQ(window.wait_text(kPrimary, "Resume installation"), "Resume installation");
  // The status run after the pause left the paused figures on show throughout.
  const auto pausing = nlohmann::json::parse(window.eval("JSON.stringify(recordedTexts)"));
  EXPECT_EQ(std::ranges::count(pausing, "Checking local status"), 0) << pausing.dump();
  EXPECT_EQ(std::ranges::count(pausing, "Preparing the operation…"), 0) << pausing.dump();
  EXPECT_GT(std::ranges::count(pausing, "Transfer paused"), 0) << pausing.dump();

  // Every figure the dock shows from here on, as it is rendered.
  ASSERT_EQ(
      window.eval("(function () {"
                  " var p = document.getElementById('progress-percent');"
                  " var d = document.getElementById('progress-detail');"
                  " window.seenFigures = [[p.textContent, d.textContent]];"
                  " var keep = function () { seenFigures.push([p.textContent, d.textContent]); };"
                  " var o = new MutationObserver(keep);"
                  " [p, d].forEach(function (el) {"
                  "   o.observe(el, { childList: true, characterData: true, subtree: true }); });"
                  " return 'watching'; })()"),
      "watching");
  window.screenshot("progress-paused");
  window.click("primary-button");
  const auto resumed =
      window.wait_event([](const auto& e) { return is_event(e, "result", "install"); });
  ASSERT_FALSE(resumed.is_null()) << launcher.err();
  EXPECT_EQ(resumed["exit"], 0) << resumed.dump();

  const auto seen = nlohmann::json::parse(window.eval("JSON.stringify(seenFigures)"));
  std::vector<Shown> figures;
  for (const auto& pair : seen) {
    if (auto shown = parse_shown(pair[0].get<std::string>(), pair[1].get<std::string>())) {
      figures.push_back(*shown);
    }
  }
  ASSERT_GE(figures.size(), 2u) << seen.dump();
  for (std::size_t i = 1; i < figures.size(); ++i) {
    const Shown& a = figures[i - 1];
    const Shown& b = figures[i];
    EXPECT_LE(a.percent, b.percent) << seen.dump();
    EXPECT_LE(a.bytes, b.bytes) << seen.dump();
    EXPECT_LE(a.files, b.files) << seen.dump();
    EXPECT_EQ(a.total, b.total) << seen.dump();
    EXPECT_EQ(a.total_files, b.total_files) << seen.dump();
  }
  EXPECT_EQ(window.wait_text(kPrimary, "Play Tarvenholt"), "Play Tarvenholt");
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

}  // namespace
}  // namespace zav_window_test::progress
