/*
 * Carries out the page's settings and link actions and answers each with events or a snapshot.
 * Saving a folder takes two steps: save_settings_action starts a check off the loop and leaves a
 * PendingSave, and folder_checked later matches the answer to it and lets finish_save_settings
 * commit. Preferences, consent and the folder are written to disk, and a failed write leaves the
 * state in memory at its old value. Links open on detached threads that report failures through
 * the proxy.
 */
#include "zav-launcher-ui/actions/settings_actions.h"

#include <filesystem>
#include <system_error>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher-ui/actions/browser_links.h"
#include "zav-launcher-ui/actions/close_and_restart.h"
#include "zav-launcher-ui/actions/feed_glue.h"
#include "zav-launcher-ui/config/install_folder.h"
#include "zav-launcher-ui/config/prefs.h"
#include "zav-launcher-ui/config/settings_file.h"
#include "zav-launcher-ui/runs/folder_checks.h"
#include "zav-launcher-ui/runs/run_results.h"
#include "zav-launcher-ui/state/page_events.h"
#include "zav-launcher-ui/state/snapshot.h"
#include "zav-launcher/core/fatal_error.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/net/url.h"
#include "zav-launcher/report/consent.h"
#include "zav-portable/json_value.h"

namespace zav_launcher_ui {

namespace {

// A missing port and a failed query both read as off.
bool read_autostart(LauncherState& state) {
  if (state.ports.autostart == nullptr) return false;
  auto on = state.ports.autostart->enabled();
  return on && *on;
}

void story_open_error(LauncherState& state, const std::string& message) {
  emit_page_event(state, page_event("story_open_error", {{"message", message}}));
}

// The browser threads are detached and hold only their URL and a proxy clone.
void start_browser_thread(LauncherState& state, std::string url, const char* what) {
  std::shared_ptr<EventProxy> proxy = state.ports.proxy;
  const std::string context = what;
  const bool started = state.ports.threads->run_detached([proxy, url = std::move(url), context] {
    open_link_thread(proxy, url, context, open_in_default_browser);
  });
  // url has been moved into the thread by now; context was copied, so it can still name the link
  // here.
  if (!started) zav_launcher::fatal_error("cannot start the browser thread for " + context);
}

}  // namespace

void settings_action(LauncherState& state) {
  // Read again at each opening, so the page shows the system's present setting and not a
  // remembered one.
  state.autostart = read_autostart(state);
  if (state.distribution) state.default_root = suggest_install_folder();
  emit_snapshot(state);
}

// Answers with one folder_selected event: a chosen path as root, a null root when nothing was
// picked, or an error text.
void browse_folder(LauncherState& state) {
  if (state.run.current) {
    emit_page_event(
        state,
        page_event(
            "folder_selected",
            {{"error", "Wait for the current operation to finish before choosing a folder."}}));
    return;
  }
  std::optional<std::filesystem::path> start;
  if (state.root) {
    // The picker starts in the saved folder only if that is a directory now, with links followed;
    // otherwise it gets no starting point.
    auto status = zav_launcher_platform::entry_status(*state.root,
                                                      zav_launcher_platform::LinkPolicy::kFollow);
    if (status && status->type == std::filesystem::file_type::directory) {
      start = std::filesystem::path(*state.root);
    }
  }
  auto picked =
      state.ports.window->pick_folder("Choose your Tarvenholt installation folder", start);
  if (!picked) {
    emit_page_event(state, page_event("folder_selected", {{"root", nullptr}}));
  } else if (!zav_launcher::is_valid_utf8(*picked)) {
    // A folder name on Linux may hold bytes that are not UTF-8, which JSON text cannot carry, so
    // the path itself is not sent.
    emit_page_event(
        state, page_event("folder_selected",
                          {{"error", "Choose a folder whose name can be displayed as text."}}));
  } else {
    emit_page_event(state, page_event("folder_selected", {{"root", *picked}}));
  }
}

// Makes the quick checks here and leaves the rest to the folder check. A second save replaces the
// pending one; the earlier check's answer then no longer matches and cannot save its folder.
void save_settings_action(LauncherState& state, const std::string& root) {
  // The launcher's configuration rules when it has them, else the folder rules alone.
  const auto valid = state.config != nullptr ? state.config->validate_install_folder(root)
                                             : validate_install_folder(root);
  if (!valid) return reject_save_settings(state, valid.error());
  if (state.run.current)
    return reject_save_settings(state, "wait for the current operation to finish");
  // What install refuses there is found off the loop: the folder may hold
  // any number of files. The page waits for this save's answer.
  state.run.pending_save = PendingSave{start_folder_check(state, root, FolderUse::kProposed), root};
}

void finish_save_settings(LauncherState& state, const std::string& root,
                          const std::optional<std::string>& refusal) {
  // A folder install refuses could never be installed: it is not kept.
  if (refusal) return reject_save_settings(state, *refusal);
  // Tested again, because a run may have started while the folder check was under way. The same
  // goes for the game below.
  if (state.run.current)
    return reject_save_settings(state, "wait for the current operation to finish");
  // The game is watched in the saved folder only: another folder would lose
  // sight of it, and Play there would start a second game.
  if (game_is_running(state)) {
    // Records what the probe found, so that a snapshot shows the game as running.
    state.run.game_running = true;
    return reject_save_settings(state, kGameRunsRefusal);
  }
  // The old root is kept for the case that the settings file cannot be written.
  std::optional<std::string> previous = std::exchange(state.root, root);
  // Holds the lock for the one assignment only, not during the file write below.
  auto set_shared = [&](const std::optional<std::string>& value) {
    std::lock_guard lock(state.shared_root->lock);
    state.shared_root->root = value;
  };
  set_shared(state.root);
  if (auto saved = save_settings(state.settings_path, state.root); !saved) {
    // Both copies of the root go back, so memory still agrees with the file after a failed save.
    state.root = std::move(previous);
    set_shared(state.root);
    return reject_save_settings(state, saved.error());
  }
  // What belonged to the old folder no longer applies.
  state.error.reset();
  state.run.last_status.reset();
  state.run.folder_refusal.reset();
  state.run.folder_check.reset();
  state.run.installation.reset();
  state.run.status_error.reset();
  state.run.paused_action.reset();
  publish_report_context(state, false);
  emit_page_event(state,
                  result_event(Action::SaveSettings, 0, nlohmann::json::object(), std::nullopt));
  // Comes last: the old folder's results are cleared and the save is answered before the new
  // folder's status is asked for.
  refresh_status(state);
}

void folder_checked(LauncherState& state, const user_events::FolderChecked& checked) {
  if (state.run.pending_save && state.run.pending_save->check == checked.check) {
    // Taken out before the save goes on, so one answer cannot finish it twice.
    const PendingSave save = *std::exchange(state.run.pending_save, std::nullopt);
    return finish_save_settings(state, save.root, checked.refusal);
  }
  (void)take_saved_folder_verdict(state, checked);
}

// Writes the preferences first and then the autostart entry. If only the second step fails, the
// new preferences stay in force and the page gets exit 1 with the reason.
void save_prefs_action(LauncherState& state, const std::optional<PrefsUpdate>& update) {
  if (!update) return;
  Prefs next = state.prefs;  // tray_hint_shown and the unknown keys carry over
  next.max_kibps = update->max_kibps;
  next.close_to_tray = update->close_to_tray;
  next.background_updates = update->background_updates;
  next.notifications = update->notifications;

  std::optional<std::string> failure;
  if (!state.prefs_path) {
    failure = "no settings folder";
  } else if (auto saved = save_prefs(next, *state.prefs_path); !saved) {
    failure = saved.error();
  } else {
    // Replaces the preferences in memory only after the file was written.
    state.prefs = std::move(next);
    // The system is touched only when the wish differs from the last known state.
    if (update->start_with_windows != state.autostart) {
      auto set =
          state.ports.autostart != nullptr
              ? state.ports.autostart->set(update->start_with_windows)
              : std::expected<void, std::string>(std::unexpected("autostart is not available"));
      if (!set) failure = "Start with Windows: " + set.error();
    }
  }
  // Read back instead of assumed, so after a failed change the snapshot shows what really holds.
  state.autostart = read_autostart(state);
  nlohmann::json fields = nlohmann::json::object();
  if (failure) fields["message"] = *failure;
  emit_page_event(
      state, result_event(Action::SavePrefs, failure ? 1 : 0, std::move(fields), std::nullopt));
  emit_snapshot(state);
}

// Saves the choice in the consent file before applying it. A failure at any step leaves the switch
// where it was.
void crash_reports_action(LauncherState& state, bool enabled) {
  std::optional<std::string> failure;
  // Without a reporter (no website to send to) the switch has nothing to govern.
  if (!state.reporting.consent_path || state.reporting.reporter == nullptr) {
    failure = "crash reporting settings are unavailable";
  } else {
    std::optional<zav_launcher::Consent> consent =
        zav_launcher::load_consent(*state.reporting.consent_path);
    // When no consent can be loaded, a new one is made and given the player's choice.
    if (!consent) {
      auto fresh = zav_launcher::new_consent();
      if (!fresh) {
        failure = fresh.error();
      } else {
        consent = std::move(*fresh);
      }
    }
    // Empty here only if making a new consent failed, and the failure text is then already set.
    if (consent) {
      zav_launcher::set_reporting_enabled(*consent, enabled, state.ports.clock->unix_seconds());
      if (auto saved = zav_launcher::save_consent(*consent, *state.reporting.consent_path); !saved)
        failure = saved.error();
    }
  }
  if (!failure) {
    state.reporting.enabled = enabled;
    if (!enabled && state.reporting.reporter != nullptr) {
      // Reports that were waiting are never sent.
      if (auto spool = zav_launcher::spool_dir_path(state.settings_path)) {
        (void)zav_launcher_platform::remove_entry(*spool);
      }
    }
  }
  // Sends the value in force, not the one asked for, so a switch that could not be saved goes back
  // on the page.
  emit_page_event(state, page_event("crash_reports", {{"enabled", state.reporting.enabled},
                                                      {"error", zav_portable::or_null(failure)}}));
  publish_report_context(state, enabled);
}

// The page names a story by id and the address comes from the kept feed. The lookup uses the
// present time, so a card shown earlier can be refused by the time it is clicked.
void open_story(LauncherState& state, const std::string& id) {
  const RawCard* card = state.feed.last
                            ? find_story(*state.feed.last, id, state.ports.clock->unix_seconds())
                            : nullptr;
  if (card == nullptr)
    return story_open_error(state, "Story is unavailable. Refresh the news feed.");
  start_browser_thread(state, card->href, "story");
}

// A missing website and one that cannot be parsed or joined both leave url empty and get the same
// answer.
void open_privacy(LauncherState& state) {
  std::optional<std::string> url;
  if (state.distribution && state.distribution->website_url) {
    if (auto website = zav_launcher::parse_url(*state.distribution->website_url)) {
      if (auto page = zav_launcher::join_url(*website, "download#crash-reports"))
        url = page->serialize();
    }
  }
  if (!url) return story_open_error(state, "The website is not configured for this launcher.");
  start_browser_thread(state, std::move(*url), "privacy");
}

// Missing fields get plain defaults: no root becomes an empty path for the folder rules to judge,
// and no enabled value means off. Actions that are not listed here are ignored.
void handle_settings_and_link_action(LauncherState& state, const Message& message) {
  switch (message.action) {
    case Action::Settings:
      return settings_action(state);
    case Action::BrowseFolder:
      return browse_folder(state);
    case Action::SaveSettings:
      return save_settings_action(state, message.root.value_or(""));
    case Action::SavePrefs:
      return save_prefs_action(state, message.prefs);
    case Action::CrashReports:
      return crash_reports_action(state, message.enabled.value_or(false));
    case Action::OpenStory:
      return open_story(state, message.id.value_or(""));
    case Action::OpenPrivacy:
      return open_privacy(state);
    case Action::RestartLauncher:
      // Not hidden: the player asked from the page, so the successor starts without --tray.
      return relaunch_launcher(state, false);
    default:
      return;
  }
}

}  // namespace zav_launcher_ui
