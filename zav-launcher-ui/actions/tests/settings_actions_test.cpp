#include "zav-launcher-ui/actions/settings_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/launcher_harness.h"
#include "testkit/cpp/scoped_env.h"
#include "zav-launcher-ui/actions/feed_glue.h"
#include "zav-launcher-ui/config/prefs.h"
#include "zav-launcher/report/consent.h"
#include "zav-launcher/state/root_layout.h"

namespace zav_launcher_ui {
namespace {

using nlohmann::json;
using zav_testkit::LauncherHarness;

std::string read_or_none(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return "<none>";
  return zav_testkit::read_text(p.string());
}

class SettingsActions : public ::testing::Test {
 protected:
  // Both paths are worked out once from the harness's settings path. A test that changes
  // settings_path afterwards leaves these two pointing at the old place.
  SettingsActions() {
    h.state.prefs_path = prefs_path(h.state.settings_path);
    h.state.reporting.consent_path = zav_launcher::consent_path(h.state.settings_path);
  }
  // The Message values are positional: after the action come the folder, the story id, the
  // preferences and the on/off switch. An empty pair of braces leaves that value unset.
  void send(Message m) { h.send(m); }
  // The player's Save, answered once the folder's check has.
  void save_settings(const std::string& root) {
    // Sending alone only queues the folder check. Without settle_checks() no result would have
    // reached the page yet, and the assertions would look too early.
    send(Message{Action::SaveSettings, root, {}, {}, {}, {}});
    h.settle_checks();
  }
  void save_prefs(const PrefsUpdate& p) { send(Message{Action::SavePrefs, {}, {}, p, {}, {}}); }
  void crash_reports(bool on) { send(Message{Action::CrashReports, {}, {}, {}, on, {}}); }
  // Calling back() on an empty list is undefined, so use this only once an event must have
  // arrived.
  json last_event() const { return h.page.events.back(); }

  LauncherHarness h;
};

// ---- save_settings -------------------------------------------------------

TEST_F(SettingsActions, ARefusedFolderChangesNothing) {
  const std::string old_root = (h.dir() / "old").string();
  h.state.root = old_root;
  // The folder is held twice, in the state and in shared_root, so a refusal has to leave both
  // copies alone.
  h.state.shared_root->root = old_root;
  h.state.run.last_status = json{{"outcome", "ok"}};
  std::filesystem::create_directories(h.state.settings_path.parent_path());
  // The text differs from old_root on purpose: the test compares the file's raw contents, so any
  // rewrite shows, even one that would store the folder still in use.
  zav_testkit::write_text(h.state.settings_path.string(), "{\"root\":\"old\"}");

  const std::filesystem::path fresh = h.dir() / "new";
  // The folders install refuses before it touches them, refused in its words.
  std::string long_folder = h.dir().string();
  while (long_folder.size() < 223) long_folder += "/folder";
  // Each "/folder" adds 7 characters, so the loop can overshoot. A 21-character temporary folder
  // grows to 224 and is cut to 223; a 19-character one goes from 222 to 229, and the cut leaves a
  // "/" at the end.
  long_folder.resize(223);
  // A final "/" would be read away, whatever length the temporary folder has.
  if (long_folder.back() == '/') long_folder.back() = 'x';
  // The trust folder and state.json make this count as an installation. The folder offered below
  // it, versions/game, is never created, so the refusal has to come from looking at its parents.
  const std::filesystem::path installation = h.dir() / "installed";
  std::filesystem::create_directories(installation / "trust");
  zav_testkit::write_text((installation / "state.json").string(), "{}");
  const std::filesystem::path documents = h.dir() / "documents";
  // One ordinary file is enough to make this folder someone else's, since the launcher did not put
  // it there.
  std::filesystem::create_directories(documents);
  zav_testkit::write_text((documents / "novel.txt").string(), "chapter one");

  // arrange runs after the shared harness has been reset. text is expected twice, as the
  // snapshot's error and as the result's message.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string folder;
    std::string text;
  };
  const Case cases[] = {
      {"folder rule",
       [&] { h.config.folder_error = "installation folder must not contain . or .."; },
       fresh.string(), "installation folder must not contain . or .."},
      {"a run is active",
       [&] {
         // An empty run stands for any active operation; its action is filled in as Repair.
         h.state.run.current = WorkerRun{};
         h.state.run.current->action = Action::Repair;
       },
       fresh.string(), "wait for the current operation to finish"},
      {"too long for the game", [] {}, long_folder,
       "install folder is too long: 223 characters, the game supports at most 153 (the game's "
       "longest file path must fit its 256-character buffers); choose a shorter folder such as "
       "C:\\Games\\Tarvenholt"},
      {"inside another installation", [] {}, (installation / "versions" / "game").string(),
       (installation / "versions" / "game").string() + " is inside the installation in " +
           installation.string() + "; choose an empty or new folder outside it"},
      {"another folder's contents", [] {}, documents.string(),
       zav_launcher::other_files_error(documents).message},
      // The game is watched in the saved folder only.
      {"the game runs", [&] { h.processes.game_running = true; }, fresh.string(), kGameRunsRefusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one harness, so each obstacle is lifted before the next is set up. Otherwise
    // an earlier refusal could answer in place of the one under test.
    h.config.folder_error.reset();
    h.state.run.current.reset();
    h.processes.game_running = false;
    h.page.clear();
    c.arrange();
    save_settings(c.folder);
    // On a refusal the snapshot goes out before the result, so the page already holds the error
    // when the action is reported as finished.
    EXPECT_EQ(h.page.types(), (std::vector<std::string>{"snapshot", "result"}));
    EXPECT_EQ(h.page.last_snapshot()["error"], c.text);
    EXPECT_EQ(last_event(), (json{{"type", "result"},
                                  {"action", "save_settings"},
                                  {"exit", 1},
                                  {"fields", {{"message", c.text}}}}));
    // From here on the checks show that nothing moved: both copies of the folder, the last status
    // and the settings file are as they were before the loop.
    EXPECT_EQ(h.state.root, old_root);
    EXPECT_EQ(h.state.shared_root->root, old_root);
    EXPECT_EQ(h.state.run.last_status, (json{{"outcome", "ok"}}));
    EXPECT_EQ(zav_testkit::read_text(h.state.settings_path.string()), "{\"root\":\"old\"}");
  }
  // The refusal's snapshot shows the game running, watched or not yet.
  EXPECT_EQ(h.page.last_snapshot()["game_running"], true);
  // The probe looks below the old root, not the folder being offered. This check and the one
  // before it rely on the running game being the last case.
  EXPECT_EQ(h.processes.probed.back(), std::filesystem::path(old_root) / "versions");
}

// Save folder decides as this launcher's install does, with the same key: a
// player's own key in trust/ is no installation, and an installation that
// lost its records (Install, then Reset, recovers it) is one.
TEST_F(SettingsActions, SaveFolderTakesWhatThisLaunchersInstallTakes) {
  h.with_distribution();
  // The publisher's test key becomes this launcher's key, the one a folder's trust key is judged
  // against.
  h.state.distribution->public_key =
      zav_testkit::read_text((zav_testkit::publisher_key_dir() / "minisign.pub").string());
  const std::filesystem::path own_key = h.dir() / "own-key";
  std::filesystem::create_directories(own_key / "trust");
  zav_testkit::write_text((own_key / "trust" / "minisign.pub").string(),
                          "untrusted comment: minisign public key\n"
                          "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3\n");
  const std::filesystem::path lost = h.dir() / "lost";
  zav_testkit::make_installed_root(lost);
  // Dropping state.json while keeping the trust folder and a version's files gives an installation
  // without its records. It is not empty, yet it must be accepted.
  std::filesystem::remove(lost / "state.json");
  std::filesystem::create_directories(lost / "versions" / "r1");
  zav_testkit::write_text((lost / "versions" / "r1" / "game.bin").string(), "x");

  save_settings(own_key.string());
  EXPECT_EQ(last_event()["fields"]["message"], zav_launcher::other_files_error(own_key).message);
  // The root was never set in this test, so a refused save has to leave it empty.
  EXPECT_FALSE(h.state.root);

  // A name the launcher writes counts as its own only when it holds what
  // the launcher could have left there: the player's notes in a folder of
  // that name are refused, as install refuses them.
  for (const char* name : {"state.json.tmp", "trust/minisign.pub.tmp"}) {
    SCOPED_TRACE(name);
    // create_directories turns the temporary file's own name into a folder. For the second name it
    // creates trust as well, since that name contains a slash.
    const std::filesystem::path notes = h.dir() / "notes" / name;
    std::filesystem::create_directories(notes);
    zav_testkit::write_text((notes / "my-notes.txt").string(), "n");
    h.page.clear();
    // The folder offered is the parent, notes, while the message has to name the offending folder
    // inside it.
    save_settings((h.dir() / "notes").string());
    EXPECT_EQ(last_event()["fields"]["message"],
              notes.string() +
                  " is a folder with files in it, not the launcher's temporary file; move them "
                  "out and remove the folder");
    EXPECT_FALSE(h.state.root);
    // Removed on each pass, so that the second name is judged without the first one's leftovers.
    std::filesystem::remove_all(h.dir() / "notes");
  }

  h.page.clear();
  save_settings(lost.string());
  ASSERT_GE(h.page.events.size(), 1u);
  // The first event is checked rather than the last, because a successful save goes on to start a
  // status run, whose own events may follow the result.
  EXPECT_EQ(h.page.events[0]["exit"], 0) << h.page.events[0].dump();
  EXPECT_EQ(h.state.root, lost.string());
}

// Save lists the folder off the loop: nothing is kept and nothing answered
// until its check has; a run started meanwhile still refuses it, and a
// second Save replaces the first.
TEST_F(SettingsActions, SaveAnswersOnceTheFolderCheckHas) {
  const std::string first = (h.dir() / "first").string();
  const std::string second = (h.dir() / "second").string();
  // Sent directly instead of through save_settings(), which would settle the check at once and
  // hide the waiting state this test is about.
  send(Message{Action::SaveSettings, first, {}, {}, {}, {}});
  ASSERT_EQ(h.threads.jobs.size(), 1u);
  EXPECT_TRUE(h.page.events.empty());
  EXPECT_FALSE(h.state.root);
  // The page is answered meanwhile.
  send(Message{Action::Settings, {}, {}, {}, {}, {}});
  EXPECT_EQ(h.page.types(), (std::vector<std::string>{"snapshot"}));
  // The run begins after the check was queued and before it is settled, so the refusal shows that
  // active runs are looked at again when the check comes back.
  h.state.run.current = WorkerRun{};
  h.settle_checks();
  EXPECT_EQ(last_event()["fields"]["message"], "wait for the current operation to finish");
  EXPECT_FALSE(h.state.root);

  h.state.run.current.reset();
  h.page.clear();
  send(Message{Action::SaveSettings, first, {}, {}, {}, {}});
  send(Message{Action::SaveSettings, second, {}, {}, {}, {}});
  h.settle_checks();
  ASSERT_GE(h.page.events.size(), 1u);
  EXPECT_EQ(h.page.events[0]["exit"], 0);
  // Two saves give a single result: the first one's check is dropped without an answer of its own,
  // and only the second folder is kept.
  EXPECT_EQ(h.page.of_type("result").size(), 1u);
  EXPECT_EQ(h.state.root, second);
}

TEST_F(SettingsActions, AFailedWriteKeepsTheOldFolder) {
  h.state.root = "/games/old";
  h.state.shared_root->root = "/games/old";
  // The settings folder is a file: nothing can be written below it.
  std::filesystem::create_directories(h.dir() / "blocked");
  zav_testkit::write_text((h.dir() / "blocked" / "data").string(), "file");
  // The parent of this path is a regular file, so the folder check can pass and the save still
  // fails, at the write.
  h.state.settings_path = h.dir() / "blocked" / "data" / "launcher-ui.json";
  save_settings((h.dir() / "new").string());
  EXPECT_EQ(h.state.root, "/games/old");
  EXPECT_EQ(h.state.shared_root->root, "/games/old");
  // A failed write is answered in the same order as a refused folder: first the snapshot, then the
  // result.
  ASSERT_EQ(h.page.types(), (std::vector<std::string>{"snapshot", "result"}));
  EXPECT_EQ(last_event()["exit"], 1);
  // Only the start of the message, the blocking path, is compared; the rest of the text is left
  // open.
  EXPECT_TRUE(last_event()["fields"]["message"].get<std::string>().starts_with(
      (h.dir() / "blocked" / "data").string()));
}

TEST_F(SettingsActions, ASavedFolderForgetsTheOldOneAndRefreshesItsStatus) {
  h.state.root = "/games/old";
  h.state.run.last_status = json{{"outcome", "ok"}};
  // A paused operation and the last status belong to the old folder, so both have to be gone after
  // the save.
  h.state.run.paused_action = Action::Update;
  h.state.error = "old error";
  // Neither part of this path exists below the temporary folder, so a folder that is still to be
  // created must be accepted.
  const std::string root = (h.dir() / "games" / "Tarvenholt").string();
  save_settings(root);
  EXPECT_EQ(h.state.root, root);
  EXPECT_EQ(h.state.shared_root->root, root);
  EXPECT_EQ(json::parse(zav_testkit::read_text(h.state.settings_path.string()))["root"], root);
  EXPECT_FALSE(h.state.run.last_status);
  EXPECT_FALSE(h.state.run.paused_action);
  // Once for the new folder, once more as the status run starts.
  EXPECT_EQ(h.calls,
            (std::vector<std::string>{"publish_report_context", "publish_report_context"}));
  ASSERT_GE(h.page.events.size(), 1u);
  EXPECT_EQ(h.page.events[0], (json{{"type", "result"},
                                    {"action", "save_settings"},
                                    {"exit", 0},
                                    {"fields", json::object()}}));
  // The status run is started by the save itself; the page sends no second message for it.
  EXPECT_EQ(h.spawned_commands(), (std::vector<std::string>{"status"}));
}

// ---- browse_folder -------------------------------------------------------

TEST_F(SettingsActions, TheFolderPickerAnswers) {
  struct Case {
    const char* name;
    // No value means the player cancelled, which is answered with a null root and not with an
    // error.
    std::optional<std::string> picked;
    json want;
  };
  // The bytes c3 a4 are valid UTF-8 for one letter, so that name goes through unchanged. The byte
  // ff never occurs in UTF-8 and could not be written out as JSON, so that choice is answered with
  // an error and no root.
  const Case cases[] = {
      {"cancelled", std::nullopt, {{"type", "folder_selected"}, {"root", nullptr}}},
      {"chosen",
       "/games/T\xc3\xa4rvenholt",
       {{"type", "folder_selected"}, {"root", "/games/T\xc3\xa4rvenholt"}}},
      {"not text",
       "/games/\xff",
       {{"type", "folder_selected"},
        {"error", "Choose a folder whose name can be displayed as text."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.window.picked = c.picked;
    send(Message{Action::BrowseFolder, {}, {}, {}, {}, {}});
    EXPECT_EQ(last_event(), c.want);
    EXPECT_EQ(h.window.picker_titles.back(), "Choose your Tarvenholt installation folder");
  }
  // Nothing is saved.
  EXPECT_FALSE(std::filesystem::exists(h.state.settings_path));
}

TEST_F(SettingsActions, ThePickerStartsInTheSavedFolderOnlyWhenItExists) {
  const auto root = h.dir() / "games";
  std::filesystem::create_directories(root);
  h.state.root = root.string();
  send(Message{Action::BrowseFolder, {}, {}, {}, {}, {}});
  EXPECT_EQ(h.window.picker_starts.back(), root);
  // The state still names the folder after it is gone from disk, so the empty start checked next
  // comes from looking at the disk.
  std::filesystem::remove(root);
  send(Message{Action::BrowseFolder, {}, {}, {}, {}, {}});
  EXPECT_EQ(h.window.picker_starts.back(), std::nullopt);

  h.state.run.current = WorkerRun{};
  send(Message{Action::BrowseFolder, {}, {}, {}, {}, {}});
  // The count stays at the two earlier calls, which shows that the picker was not opened at all
  // during the run.
  EXPECT_EQ(h.window.picker_titles.size(), 2u);
  EXPECT_EQ(
      last_event(),
      (json{{"type", "folder_selected"},
            {"error", "Wait for the current operation to finish before choosing a folder."}}));
}

// ---- save_prefs ----------------------------------------------------------

TEST_F(SettingsActions, PreferencesAreSavedAndAutostartFollows) {
  // The page's update carries neither this flag nor the extras, so a save has to merge into the
  // current preferences instead of replacing them.
  h.state.prefs.tray_hint_shown = true;
  // Extras are kept as raw JSON text, quotes included. With "b" ahead of "a", parsing and writing
  // the value again with sorted keys would change it and fail the comparison.
  h.state.prefs.extras = {{"\"later\"", "{\"b\": 1, \"a\": 2}"}};
  // The second value is the autostart switch, the fourth notifications and the last the speed
  // limit in KiB/s, so this asks for autostart on and 5120 KiB/s.
  save_prefs(PrefsUpdate{false, true, false, true, 5120});
  EXPECT_EQ(h.page.types(), (std::vector<std::string>{"result", "snapshot"}));
  EXPECT_EQ(
      h.page.events[0],
      (json{
          {"type", "result"}, {"action", "save_prefs"}, {"exit", 0}, {"fields", json::object()}}));
  // Autostart has no field here, because it lives in the system's entry and in the state; it is
  // checked separately at the end.
  Prefs want;
  want.close_to_tray = false;
  want.background_updates = false;
  want.notifications = true;
  want.max_kibps = 5120;
  want.tray_hint_shown = true;
  want.extras = {{"\"later\"", "{\"b\": 1, \"a\": 2}"}};
  EXPECT_EQ(h.state.prefs, want);
  // Loading the file again proves that the whole set, extras included, survives being written and
  // read.
  EXPECT_EQ(load_prefs(*h.state.prefs_path), want);
  EXPECT_TRUE(h.autostart.on);
  EXPECT_TRUE(h.state.autostart);
}

TEST_F(SettingsActions, PreferenceFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    PrefsUpdate update;
    std::string text;
    bool saved;         // the file and the state hold the update
    bool autostart_on;  // the entry afterwards
  };
  // This update also asks for autostart, so the expected "off" shows that an unsupported speed
  // stops the save before the entry is touched.
  const PrefsUpdate speed{true, true, true, true, 3000};
  // Notifications are off here while the default is on, which lets the test tell whether the
  // update reached the state.
  const PrefsUpdate autostart{true, true, true, false, 0};
  // In the last case the preferences are kept even though the result is a failure: they are
  // written first, and a refused autostart entry does not undo them.
  const Case cases[] = {
      {"speed not offered", [] {}, speed, "unsupported speed limit 3000 KiB/s", false, false},
      {"no settings folder", [&] { h.state.prefs_path.reset(); }, autostart, "no settings folder",
       false, false},
      {"autostart refused", [&] { h.autostart.failure = "registry denied"; }, autostart,
       "Start with Windows: registry denied", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHarness fresh;
    // Every value a case can change is put back, and the file is removed, so that its existence
    // afterwards speaks for this case alone.
    h.state.prefs = Prefs{};
    h.state.prefs_path = prefs_path(h.state.settings_path);
    h.autostart.failure.reset();
    h.autostart.on = false;
    h.state.autostart = false;
    std::filesystem::remove(*h.state.prefs_path);
    h.page.clear();
    c.arrange();
    save_prefs(c.update);
    ASSERT_EQ(h.page.types(), (std::vector<std::string>{"result", "snapshot"}));
    EXPECT_EQ(h.page.events[0], (json{{"type", "result"},
                                      {"action", "save_prefs"},
                                      {"exit", 1},
                                      {"fields", {{"message", c.text}}}}));
    EXPECT_EQ(h.state.prefs.notifications, !c.saved);
    // The path is worked out anew because one case clears the copy in the state, and dereferencing
    // that would be undefined.
    EXPECT_EQ(std::filesystem::exists(prefs_path(h.state.settings_path).value()), c.saved);
    EXPECT_EQ(h.autostart.on, c.autostart_on);
  }
}

TEST_F(SettingsActions, AnUnchangedAutostartIsNotWrittenAndAMessageWithoutPrefsIsIgnored) {
  h.autostart.on = true;
  h.state.autostart = true;
  // With this set, any attempt to write the entry would turn the result into a failure, so exit 0
  // proves that none was made.
  h.autostart.failure = "must not be called";
  save_prefs(PrefsUpdate{true, true, true, true, 0});
  // The entry is only read back (which fails here, so the state shows it off).
  EXPECT_EQ(h.page.events[0]["exit"], 0);
  EXPECT_TRUE(h.autostart.on);

  h.page.clear();
  send(Message{Action::SavePrefs, {}, {}, {}, {}, {}});
  // Without preferences in the message there is nothing to apply, and not even a snapshot goes
  // out.
  EXPECT_TRUE(h.page.events.empty());
}

// ---- crash_reports -------------------------------------------------------

TEST_F(SettingsActions, SwitchingReportsOffRemovesTheSpoolAndOnCreatesNone) {
  h.with_crash_reporter();
  // The spool sits beside the settings file. The report put inside means that switching off has to
  // delete a folder that isn't empty.
  const auto spool = h.state.settings_path.parent_path() / "crash-spool";
  std::filesystem::create_directories(spool);
  zav_testkit::write_text((spool / "0123456789abcdef.json").string(), "{}");
  h.state.reporting.enabled = true;

  crash_reports(false);
  EXPECT_EQ(last_event(),
            (json{{"type", "crash_reports"}, {"enabled", false}, {"error", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(spool));
  auto consent = zav_launcher::load_consent(*h.state.reporting.consent_path);
  ASSERT_TRUE(consent);
  EXPECT_FALSE(consent->enabled);

  crash_reports(true);
  EXPECT_EQ(last_event(), (json{{"type", "crash_reports"}, {"enabled", true}, {"error", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(spool));
  auto again = zav_launcher::load_consent(*h.state.reporting.consent_path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->enabled);
  // Switching off and on again keeps the same install id; the choice changes, the identity does
  // not.
  EXPECT_EQ(again->install_id, consent->install_id);
  // Both switches publish the context, but only switching on asks for a wake.
  EXPECT_EQ(h.calls,
            (std::vector<std::string>{"publish_report_context", "publish_report_context(wake)"}));
}

TEST_F(SettingsActions, AMissingConsentGetsANewInstallId) {
  h.with_crash_reporter();
  crash_reports(false);
  // No consent file was written beforehand, so even a refusal has to create a complete record with
  // a valid id.
  auto consent = zav_launcher::load_consent(*h.state.reporting.consent_path);
  ASSERT_TRUE(consent);
  EXPECT_FALSE(consent->enabled);
  EXPECT_TRUE(zav_launcher::is_valid_install_id(consent->install_id));
  EXPECT_EQ(last_event()["enabled"], false);
}

TEST_F(SettingsActions, ConsentFailuresKeepTheSwitch) {
  // The switch starts on and the test asks for off, so an answer of "enabled": true means the old
  // choice was kept and not simply echoed.
  h.state.reporting.enabled = true;
  // No reporter (the distribution names no website): nothing is written.
  crash_reports(false);
  EXPECT_EQ(last_event(), (json{{"type", "crash_reports"},
                                {"enabled", true},
                                {"error", "crash reporting settings are unavailable"}}));
  EXPECT_FALSE(std::filesystem::exists(*h.state.reporting.consent_path));

  h.with_crash_reporter();
  // Now the reporter exists but there is no path to save to, which must give the same error as
  // having no reporter.
  h.state.reporting.consent_path.reset();
  crash_reports(false);
  EXPECT_EQ(last_event(), (json{{"type", "crash_reports"},
                                {"enabled", true},
                                {"error", "crash reporting settings are unavailable"}}));

  // A folder where the consent's temporary file must go.
  h.state.reporting.consent_path = zav_launcher::consent_path(h.state.settings_path);
  // A folder in the place of the temporary file makes the write fail for real, instead of through
  // a fake.
  std::filesystem::create_directories(
      zav_launcher::consent_temp_path(*h.state.reporting.consent_path));
  crash_reports(false);
  EXPECT_EQ(last_event()["enabled"], true);
  EXPECT_TRUE(last_event()["error"].is_string());
  EXPECT_TRUE(h.state.reporting.enabled);
}

// ---- links ---------------------------------------------------------------

class Links : public SettingsActions {
 protected:
  Links() {
    zav_testkit::write_text((h.dir() / "xdg-open").string(),
                            "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" +
                                (h.dir() / "opened").string() + "'\nexit ${FAKE_EXIT:-0}\n");
    ::chmod((h.dir() / "xdg-open").c_str(), 0755);
  }
  std::string opened() { return read_or_none(h.dir() / "opened"); }
  void run_jobs() {
    // The temporary folder comes first in PATH, so the script there is found before a real
    // xdg-open. The jobs run here on the test's own thread, so the log is complete when this
    // returns.
    const zav_testkit::ScopedEnv path("PATH", h.dir().string() + ":/usr/bin:/bin");
    for (auto& job : h.threads.jobs) job();
    // Cleared so that a second call does not open the same links again.
    h.threads.jobs.clear();
  }
};

TEST_F(Links, AStoryOpensOnlyWhileItsCardIsCurrent) {
  send(Message{Action::OpenStory, {}, "news-1", {}, {}, {}});
  EXPECT_EQ(last_event(), (json{{"type", "story_open_error"},
                                {"message", "Story is unavailable. Refresh the news feed."}}));

  const std::uint64_t now = h.state.ports.clock->unix_seconds();
  NewsFeed feed;
  // The last value of a card is its expiry, and the limit itself is already too late: with expiry
  // equal to now, "gone" is refused, while "news-1" with now + 1 still opens.
  feed.cards = {
      RawCard{"gone", CardKind::news, "T", "", "https://w.example/gone", {}, {}, now},
      RawCard{
          "news-1", CardKind::news, "T", "", "https://w.example/news/1?x=1#y", {}, {}, now + 1}};
  h.state.feed.last = std::make_shared<const NewsFeed>(feed);
  send(Message{Action::OpenStory, {}, "gone", {}, {}, {}});  // expired a second ago
  EXPECT_EQ(last_event()["type"], "story_open_error");
  EXPECT_TRUE(h.threads.jobs.empty());

  send(Message{Action::OpenStory, {}, "news-1", {}, {}, {}});
  ASSERT_EQ(h.threads.jobs.size(), 1u);
  run_jobs();
  // The query and fragment arrive intact as a single argument, without being split or interpreted
  // by a shell.
  EXPECT_EQ(opened(), "https://w.example/news/1?x=1#y\n");
  EXPECT_TRUE(h.proxy->events().empty());
}

TEST_F(Links, ThePrivacyPageIsOnTheWebsite) {
  send(Message{Action::OpenPrivacy, {}, {}, {}, {}, {}});
  EXPECT_EQ(last_event(), (json{{"type", "story_open_error"},
                                {"message", "The website is not configured for this launcher."}}));

  h.with_distribution();
  // The capital letter, the default port 443 and the final slash are all there to be normalised;
  // the opened address has a lower-case host and no port.
  h.state.distribution->website_url = "https://Tarvenholt.example:443/";
  send(Message{Action::OpenPrivacy, {}, {}, {}, {}, {}});
  run_jobs();
  EXPECT_EQ(opened(), "https://tarvenholt.example/download#crash-reports\n");
}

TEST_F(Links, ABrowserThatFailsComesBackAsAnEvent) {
  h.with_distribution();
  h.state.distribution->website_url = "https://w.example/";
  {
    // The child process inherits the environment, so this must stay in scope until the queued job
    // has run.
    const zav_testkit::ScopedEnv fake_exit("FAKE_EXIT", "4");
    send(Message{Action::OpenPrivacy, {}, {}, {}, {}, {}});
    run_jobs();
  }
  auto posted = h.proxy->events();
  ASSERT_EQ(posted.size(), 1u);
  // The job reports its failure by posting to the proxy, not by writing to the page; the message
  // carries both the action and the exit code.
  EXPECT_EQ(std::get<user_events::StoryOpenFailed>(posted[0]).message,
            "open privacy: xdg-open exited with code 4");
}

TEST_F(Links, ABrowserThreadThatCannotStartIsFatal) {
  h.with_distribution();
  h.state.distribution->website_url = "https://w.example/";
  h.threads.fail = true;
  // EXPECT_EXIT runs the statement in a child process, so the exit with code 101 can be observed
  // without ending the test program.
  EXPECT_EXIT(send(Message{Action::OpenPrivacy, {}, {}, {}, {}, {}}),
              ::testing::ExitedWithCode(101), "");
}

// ---- settings ------------------------------------------------------------

TEST_F(SettingsActions, SettingsReadsTheAutostartEntryAgain) {
  // Only the entry is switched on, not the copy in the state, so the state can turn true only by
  // reading the entry again.
  h.autostart.on = true;
  send(Message{Action::Settings, {}, {}, {}, {}, {}});
  EXPECT_TRUE(h.state.autostart);
  EXPECT_EQ(h.page.types(), (std::vector<std::string>{"snapshot"}));
}

}  // namespace
}  // namespace zav_launcher_ui
