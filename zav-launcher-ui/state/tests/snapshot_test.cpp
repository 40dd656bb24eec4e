/*
 * Pins what the page is told for a given launcher state, from the exact text of a fresh launcher
 * to single fields under changed status, trust, self-update phase and broken text. Most cases
 * share a fixture with an installed root on disk: a test alters the state or the files and builds
 * the snapshot again, so later checks in a test depend on what earlier lines left set. The last
 * test covers how the snapshot is sent.
 */
#include "zav-launcher-ui/state/snapshot.h"

#include <gtest/gtest.h>

#include "testkit/cpp/installed_root.h"
#include "testkit/cpp/launcher_harness.h"

namespace zav_launcher_ui {
namespace {

using nlohmann::json;
using zav_testkit::LauncherHarness;

// Compares the whole dump, so a field added, renamed or dropped in the snapshot fails here. The
// text is stable because the JSON object keeps its keys sorted.
TEST(BuildSnapshot, FreshLauncherGolden) {
  LauncherHarness h;
  // Shows up as prefs.start_with_windows, although it is held outside `prefs`.
  h.state.autostart = true;
  h.state.prefs.close_to_tray = false;
  EXPECT_EQ(
      build_snapshot(h.state).dump(),
      R"({"active":null,"busy_action":null,"channel":null,"configured":false,)"
      R"("crash_reports":false,"crash_reports_available":false,"default_root":null,)"
      R"("error":null,"folder_refusal":null,"game_running":false,"installation_error":null,)"
      R"("installation_unknown":false,"installed":false,)"
      R"("launcher":{"build":8,)"
      R"("checking":false,"error":null,"ready":null,"required":false,"restarting":false,)"
      R"("unavailable":false,"up_to_date":false,"version":"0.6.0-alpha"},)"
      R"("paused_action":null,"play_after_update":false,"prefs":{"background_updates":true,)"
      R"("close_to_tray":false,"max_kibps":0,"notifications":true,"start_with_windows":true},)"
      R"("ready":false,"root":"","tray":false,"trusted":true,"versions":[]})");
}

}  // namespace
}  // namespace zav_launcher_ui

namespace zav_launcher_ui {
namespace {

// A status answer that makes the snapshot ready by default: r2 is active and only its status
// varies, while r1 stays good. A case that wants something else edits the returned copy.
json status_ok(const std::string& active_status, bool quick_ok = true) {
  return {{"command", "status"},
          {"exit", 0},
          {"outcome", "ok"},
          {"active", "r2"},
          {"channel", "live"},
          {"quick_check", {{"ok", quick_ok}}},
          {"versions", {{"r2", {{"status", active_status}}}, {"r1", {{"status", "good"}}}}}};
}

class SnapshotCases : public ::testing::Test {
 protected:
  void SetUp() override { root = h.with_installed_root(); }
  // Builds anew on each call, and with an "ok" status reads the state document again, so a change
  // to the state or to the disk shows in the next call.
  json snap() { return build_snapshot(h.state); }
  LauncherHarness h;
  std::string root;
};

// The root on disk is a real installation here, yet without an "ok" outcome the snapshot neither
// calls it installed nor runs the trust check, which is why `trusted` stays true.
TEST_F(SnapshotCases, NoStatusAndNotInstalledLookAlike) {
  const json not_installed = {
      {"command", "status"}, {"exit", 0}, {"outcome", "not-installed"}, {"active", nullptr}};
  for (const auto& last : {std::optional<json>(), std::optional<json>(not_installed)}) {
    for (bool configured : {false, true}) {
      // A new harness for each of the four combinations keeps the distribution of one from
      // reaching the next.
      LauncherHarness x;
      x.state.root = root;
      x.state.run.last_status = last;
      if (configured) x.with_distribution();
      const json s = build_snapshot(x.state);
      EXPECT_EQ(s["installed"], false);
      EXPECT_EQ(s["ready"], false);
      EXPECT_EQ(s["trusted"], true);
      EXPECT_EQ(s["active"], nullptr);
      EXPECT_EQ(s["versions"], json::array());
      // Neither status has a "channel" member, so the distribution's channel fills in when there
      // is one.
      EXPECT_EQ(s["channel"], configured ? json("live") : json(nullptr));
      EXPECT_EQ(s["configured"], configured);
      EXPECT_EQ(s["root"], root);
    }
  }
}

TEST_F(SnapshotCases, ReadinessTable) {
  struct Case {
    std::string name;
    json status;
    bool ready;
  };
  const Case cases[] = {
      {"good", status_ok("good"), true},
      {"complete", status_ok("complete"), true},
      {"repairing", status_ok("repairing"), false},
      {"quick check failed", status_ok("good", false), false},
      {"quick check not a boolean",
       [] {
         json s = status_ok("good");
         // A number must not pass for true; the type is tested before the value is read, since
         // reading 1 as a boolean would throw.
         s["quick_check"]["ok"] = 1;
         return s;
       }(),
       false},
      {"active not listed",
       [] {
         json s = status_ok("good");
         // The versions hold only r1 and r2, so r9 has no status and cannot count as good.
         s["active"] = "r9";
         return s;
       }(),
       false},
  };
  for (const auto& c : cases) {
    h.state.run.last_status = c.status;
    const json s = snap();
    EXPECT_EQ(s["ready"], c.ready) << c.name;
    // A version that is not ready is still an installed and trusted one, and no error text
    // explains it.
    EXPECT_EQ(s["trusted"], true) << c.name;
    EXPECT_EQ(s["installed"], true) << c.name;
    EXPECT_EQ(s["error"], nullptr) << c.name;
  }
  h.state.run.last_status = status_ok("good");
  // status_ok names r2 before r1; the list comes out sorted by id.
  EXPECT_EQ(snap()["versions"],
            json::parse(R"([{"id":"r1","status":"good"},{"id":"r2","status":"good"}])"));
  EXPECT_EQ(snap()["active"], "r2");
  EXPECT_EQ(snap()["channel"], "live");
}

TEST_F(SnapshotCases, TrustErrors) {
  h.with_distribution();
  h.state.run.last_status = status_ok("good");
  h.state.run.last_status->at("channel") = nullptr;
  EXPECT_EQ(snap()["channel"], nullptr);  // present but null: not the distribution's

  // The state document still loads, so the check gets as far as the config rules, which answer
  // with this text.
  h.config.trust_error = "installation trusts another publisher";
  EXPECT_EQ(snap()["trusted"], false);
  EXPECT_EQ(snap()["ready"], false);
  EXPECT_EQ(snap()["error"], "installation trusts another publisher");
  // Cleared so that the next refusal can only come from reading the state document.
  h.config.trust_error.reset();

  // The status held in memory still says "ok", so `installed` stays true while the fresh read of
  // the file fails and takes away trust.
  zav_testkit::write_text((std::filesystem::path(root) / "state.json").string(), "{broken");
  json s = snap();
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["trusted"], false);
  EXPECT_EQ(s["ready"], false);
  ASSERT_TRUE(s["error"].is_string());
  EXPECT_NE(s["error"].get<std::string>().find("state.json"), std::string::npos) << s["error"];
  // Order of the error texts: the stored error, then the trust check's, then the distribution's.
  // The lines below remove them one by one.
  h.state.error = "stored error wins";
  EXPECT_EQ(snap()["error"], "stored error wins");
  h.state.error.reset();
  h.state.distribution_error = "distribution.json: bad";
  EXPECT_NE(snap()["error"], "distribution.json: bad");  // the trust error comes first

  h.state.root.reset();
  s = snap();
  EXPECT_EQ(s["root"], "");
  EXPECT_EQ(s["error"], "installation root is missing");
  // Without a status nothing counts as installed, the trust check is skipped, and the distribution
  // error is the only text left.
  h.state.run.last_status.reset();
  EXPECT_EQ(snap()["error"], "distribution.json: bad");
}

TEST_F(SnapshotCases, VersionEdges) {
  // Neither entry has a status: "b" is an object without one and "a" is no object at all. Both
  // stay listed, with null.
  h.state.run.last_status = json{{"outcome", "ok"}, {"versions", {{"b", {{"x", 1}}}, {"a", 5}}}};
  EXPECT_EQ(snap()["versions"],
            json::parse(R"([{"id":"a","status":null},{"id":"b","status":null}])"));
  // Versions that are not an object give an empty list, not an exception.
  h.state.run.last_status = json{{"outcome", "ok"}, {"versions", json::array({1})}};
  EXPECT_EQ(snap()["versions"], json::array());
}

TEST_F(SnapshotCases, LauncherRunAndDesktopFields) {
  h.state.launcher_update.phase = launcher_update::Staged{StagedLauncher{"0.7.0", 9}};
  h.state.launcher_update.required = true;
  // Filled by position, so it follows the field order of WorkerRun. A running repair and a paused
  // install are set together to show that each is reported on its own.
  h.state.run.current = WorkerRun{std::nullopt, std::nullopt, nullptr, 1, false, Action::Repair};
  h.state.run.paused_action = Action::Install;
  h.state.autostart = true;
  h.state.prefs.max_kibps = 5120;
  h.state.reporting.enabled = true;
  h.with_crash_reporter();
  h.with_tray();
  h.state.default_root = "/home/p/Games/Tarvenholt";
  const json s = snap();
  EXPECT_EQ(s["launcher"]["ready"], (json{{"seq", 9}, {"version", "0.7.0"}}));
  EXPECT_EQ(s["launcher"]["error"], nullptr);
  EXPECT_EQ(s["launcher"]["required"], true);
  EXPECT_EQ(s["busy_action"], "repair");
  EXPECT_EQ(s["paused_action"], "install");
  EXPECT_EQ(s["prefs"]["start_with_windows"], true);
  EXPECT_EQ(s["prefs"]["max_kibps"], 5120);
  EXPECT_EQ(s["crash_reports"], true);
  EXPECT_EQ(s["crash_reports_available"], true);
  EXPECT_EQ(s["tray"], true);
  EXPECT_EQ(s["default_root"], "/home/p/Games/Tarvenholt");
}

// Each row checks all five fields, so a phase that also raised another phase's flag would fail.
// Staged and Restarting both show the build as `ready`.
TEST_F(SnapshotCases, EachLauncherUpdatePhaseShowsAsItsFlags) {
  const json staged = {{"seq", 9}, {"version", "0.7.0"}};
  struct Case {
    const char* name;
    decltype(LauncherUpdateState::phase) phase;
    json checking, up_to_date, restarting, error, ready;
  };
  const Case cases[] = {
      {"idle", launcher_update::Idle{}, false, false, false, nullptr, nullptr},
      {"checking", launcher_update::Checking{}, true, false, false, nullptr, nullptr},
      {"up to date", launcher_update::UpToDate{}, false, true, false, nullptr, nullptr},
      {"failed", launcher_update::Failed{"launcher channel: timeout"}, false, false, false,
       "launcher channel: timeout", nullptr},
      {"staged", launcher_update::Staged{StagedLauncher{"0.7.0", 9}}, false, false, false, nullptr,
       staged},
      {"restarting", launcher_update::Restarting{StagedLauncher{"0.7.0", 9}}, false, false, true,
       nullptr, staged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.state.launcher_update.phase = c.phase;
    const json launcher = snap()["launcher"];
    EXPECT_EQ(launcher["checking"], c.checking);
    EXPECT_EQ(launcher["up_to_date"], c.up_to_date);
    EXPECT_EQ(launcher["restarting"], c.restarting);
    EXPECT_EQ(launcher["error"], c.error);
    EXPECT_EQ(launcher["ready"], c.ready);
  }
}

TEST_F(SnapshotCases, TextThatIsNotUtf8NeverFailsTheSnapshot) {
  // 0xff can never occur in UTF-8 and 0xc3 opens a two-byte character that is cut off here; each
  // becomes one U+FFFD, the bytes EF BF BD.
  h.state.root = "/games/\xff";
  h.state.error = "bad \xc3";
  h.state.run.last_status = status_ok("good");
  const json s = snap();
  EXPECT_EQ(s["root"], "/games/\xEF\xBF\xBD");
  EXPECT_EQ(s["error"], "bad \xEF\xBF\xBD");
  // dump() throws on invalid UTF-8 by default, so a single text left undecoded would fail here.
  EXPECT_NO_THROW((void)s.dump());
}

TEST(EmitSnapshot, EventShape) {
  LauncherHarness h;
  // Sends at once because `status_for_page` is not set; with it set, nothing would be emitted.
  emit_snapshot(h.state);
  ASSERT_EQ(h.page.events.size(), 1u);
  EXPECT_EQ(h.page.events[0].size(), 2u);
  EXPECT_EQ(h.page.events[0]["type"], "snapshot");
  // Holds because nothing alters the state between the emit and this second build.
  EXPECT_EQ(h.page.events[0]["state"], build_snapshot(h.state));
}

}  // namespace
}  // namespace zav_launcher_ui
