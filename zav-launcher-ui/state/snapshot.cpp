#include "zav-launcher-ui/state/snapshot.h"

#include "zav-launcher-ui/state/installation_check.h"
#include "zav-launcher-ui/state/page_events.h"
#include "zav-portable/json_value.h"
#include "zav-release/utf8.h"

namespace zav_launcher_ui {

namespace {

using nlohmann::json;

// Texts from files and processes are shown as they are, broken bytes replaced.
json lossy_or_null(const std::optional<std::string>& text) {
  return zav_portable::or_null(text.transform(zav_release::decode_utf8_lossy));
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

json launcher_block(const LauncherState& state) {
  json ready = nullptr;
  const LauncherUpdateState& update = state.launcher_update;
  if (const StagedLauncher* staged = update.staged()) {
    ready = {{"seq", staged->seq}, {"version", zav_release::decode_utf8_lossy(staged->version)}};
  }
  return {{"version", kLauncherVersion},
          {"build", state.build_seq},
          {"checking", update.checking()},
          {"ready", ready},
          {"required", update.required},
          {"unavailable", update.unavailable},
          {"up_to_date", update.up_to_date()},
          {"restarting", update.restarting()},
          {"error",
           update.error() ? json(zav_release::decode_utf8_lossy(*update.error())) : json(nullptr)}};
}

}  // namespace

json build_snapshot(const LauncherState& state) {
  const json empty = json::object();
  // An installation whose status failed shows what its state document
  // records, and the failure.
  const InstallationFault* fault =
      state.run.last_status ? nullptr
                            : (state.run.installation ? &*state.run.installation : nullptr);
  const json& status =
      state.run.last_status ? *state.run.last_status : (fault ? fault->recorded : empty);

  const json* outcome = member(status, "outcome");
  const bool installed =
      fault != nullptr || (outcome != nullptr && outcome->is_string() && *outcome == "ok");
  const json* quick = member(status, "quick_check");
  const json* quick_ok = quick ? member(*quick, "ok") : nullptr;
  const bool quick_passed = quick_ok != nullptr && quick_ok->is_boolean() && quick_ok->get<bool>();
  const json* active = member(status, "active");
  const json* versions = member(status, "versions");
  std::optional<std::string> active_status;
  if (active != nullptr && active->is_string() && versions != nullptr) {
    const json* entry = member(*versions, active->get_ref<const std::string&>().c_str());
    const json* entry_status = entry ? member(*entry, "status") : nullptr;
    if (entry_status != nullptr && entry_status->is_string()) {
      active_status = entry_status->get<std::string>();
    }
  }

  // A fault the status run named (the trust key's among them) is shown as it
  // named it, with its remedy, not as another publisher's installation.
  const std::optional<std::string> trust =
      installed && fault == nullptr ? check_existing_installation(state) : std::nullopt;
  const bool ready = installed && !trust && quick_passed &&
                     (active_status == "good" || active_status == "complete");

  json channel = nullptr;
  if (const json* status_channel = member(status, "channel")) {
    channel = *status_channel;
  } else if (state.distribution) {
    channel = zav_release::decode_utf8_lossy(state.distribution->channel);
  }

  json version_list = json::array();
  if (versions != nullptr && versions->is_object()) {
    // The DOM keeps object keys in byte order already.
    for (const auto& [id, entry] : versions->items()) {
      const json* entry_status = member(entry, "status");
      version_list.push_back(
          {{"id", id}, {"status", entry_status ? *entry_status : json(nullptr)}});
    }
  }

  std::optional<std::string> error = state.error;
  if (!error) error = trust;
  if (!error) error = state.distribution_error;

  // Nothing is known of the saved folder yet: a run under way before any
  // status answered there, or the check after a failed one with nothing on
  // show meanwhile. The page then shows no verdict on the installation.
  const bool unknown = state.root && !state.run.last_status && fault == nullptr &&
                       !state.run.folder_refusal &&
                       (state.run.folder_check || (state.run.current && !state.run.status_error));

  json busy = nullptr;
  if (state.run.current) busy = std::string(action_name(state.run.current->action));
  json paused = nullptr;
  if (state.run.paused_action) paused = std::string(action_name(*state.run.paused_action));

  return {
      {"installed", installed},
      {"trusted", !trust},
      {"ready", ready},
      {"active", active ? *active : json(nullptr)},
      {"channel", channel},
      {"root", state.root ? zav_release::decode_utf8_lossy(*state.root) : std::string()},
      {"default_root", lossy_or_null(state.default_root)},
      {"configured", state.distribution.has_value()},
      {"error", lossy_or_null(error)},
      {"folder_refusal", lossy_or_null(state.run.folder_refusal)},
      {"installation_error",
       lossy_or_null(fault ? std::optional<std::string>(fault->error) : std::nullopt)},
      {"installation_unknown", unknown},
      {"versions", version_list},
      {"paused_action", paused},
      {"busy_action", busy},
      {"play_after_update", state.run.play_after_update},
      {"game_running", state.run.game_running},
      {"launcher", launcher_block(state)},
      {"tray", state.ports.tray != nullptr},
      {"prefs",
       {{"close_to_tray", state.prefs.close_to_tray},
        {"start_with_windows", state.autostart},
        {"background_updates", state.prefs.background_updates},
        {"notifications", state.prefs.notifications},
        {"max_kibps", state.prefs.max_kibps}}},
      {"crash_reports", state.reporting.enabled},
      {"crash_reports_available", state.reporting.reporter != nullptr},
  };
}

void emit_snapshot(LauncherState& state) {
  // The page has not asked yet: its ready is answered with the start-up's
  // status run, so the page is sent nothing before it, as ever.
  if (state.run.status_for_page) return;
  emit_page_event(state, page_event("snapshot", {{"state", build_snapshot(state)}}));
}

}  // namespace zav_launcher_ui
