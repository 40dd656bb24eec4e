/*
 * Runs folder checks on detached threads and matches their answers to the launcher state by
 * number. check_saved_folder stores the number of the check it starts; the thread posts a
 * FolderChecked event, and take_saved_folder_verdict accepts it only while that number is still
 * the stored one. The thread works on captured copies and the shared proxy, not on the state
 * itself.
 */
#include "zav-launcher-ui/runs/folder_checks.h"

#include <memory>
#include <utility>

#include "zav-launcher-ui/state/snapshot.h"
#include "zav-launcher/core/fatal_error.h"

namespace zav_launcher_ui {

void install_folder_check_hook(LauncherHooks& hooks) {
  hooks.check_folder = [](const std::string& folder,
                          const std::optional<DistributionInfo>& distribution,
                          FolderUse use) { return check_folder(folder, distribution, use); };
}

std::uint64_t start_folder_check(LauncherState& state, const std::string& folder, FolderUse use) {
  const std::uint64_t number = ++state.run.folder_checks;
  std::shared_ptr<EventProxy> proxy = state.ports.proxy;
  const bool started =
      state.ports.threads->run_detached([proxy, check = state.hooks.check_folder, folder,
                                         distribution = state.distribution, use, number] {
        // Without a hook a default verdict is posted, so the awaited number still gets an answer.
        FolderVerdict verdict = check ? check(folder, distribution, use) : FolderVerdict{};
        (void)proxy->post(user_events::FolderChecked{number, std::move(verdict.installation),
                                                     std::move(verdict.refusal)});
      });
  if (!started) zav_launcher::fatal_error("cannot start the folder check thread");
  return number;
}

namespace {

// What a status report records of the installation, as the check reports it.
std::optional<nlohmann::json> recorded_release(const std::optional<nlohmann::json>& status) {
  // Only a report whose outcome is "ok" counts: {"outcome":"ok","active":"r1","note":1} yields
  // {"active":"r1"}, and a missing or different outcome yields nothing.
  if (!status || !status->is_object()) return std::nullopt;
  const auto outcome = status->find("outcome");
  if (outcome == status->end() || *outcome != "ok") return std::nullopt;
  nlohmann::json recorded = nlohmann::json::object();
  for (const char* key : {"channel", "active", "versions"}) {
    if (const auto found = status->find(key); found != status->end()) recorded[key] = *found;
  }
  return recorded;
}

}  // namespace

void check_saved_folder(LauncherState& state, bool installed,
                        std::optional<std::string> status_error,
                        const std::optional<nlohmann::json>& shown) {
  state.run.status_error = std::move(status_error);
  if (installed || !state.root) {
    state.run.folder_refusal.reset();
    // With the number cleared, the event of a check still under way matches nothing and is turned
    // away.
    state.run.folder_check.reset();
    state.run.installation.reset();
    return;
  }
  // Until the check answers, the page never reads an installed game as none.
  if (state.run.status_error) {
    // A fault already on show keeps its recorded release and only takes the new failure text; the
    // shown report is used when there is none.
    if (state.run.installation) {
      state.run.installation->error = *state.run.status_error;
    } else if (auto recorded = recorded_release(shown)) {
      state.run.installation = InstallationFault{std::move(*recorded), *state.run.status_error};
    }
  }
  // A newer check replaces the awaited number: if 4 was pending and 5 starts, the answer to 4 is
  // refused and 5 is taken.
  state.run.folder_check = start_folder_check(state, *state.root, FolderUse::kSaved);
}

bool take_saved_folder_verdict(LauncherState& state, const user_events::FolderChecked& checked) {
  if (state.run.folder_check != checked.check) return false;
  state.run.folder_check.reset();
  // An installation's own fault is the status run's to name, with its remedy.
  state.run.folder_refusal = checked.installation ? std::nullopt : checked.refusal;
  // The fault kept during the wait is dropped here and rebuilt only if the check found an
  // installation and the status run had failed.
  state.run.installation.reset();
  if (checked.installation && state.run.status_error) {
    state.run.installation = InstallationFault{*checked.installation, *state.run.status_error};
  }
  emit_snapshot(state);
  return true;
}

}  // namespace zav_launcher_ui
