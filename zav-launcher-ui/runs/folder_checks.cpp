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
        FolderVerdict verdict = check ? check(folder, distribution, use) : FolderVerdict{};
        (void)proxy->post(user_events::FolderChecked{number, std::move(verdict.installation),
                                                     std::move(verdict.refusal)});
      });
  if (!started) zav_launcher::fatal_error("cannot start the folder check thread");
  return number;
}

void check_saved_folder(LauncherState& state, bool installed,
                        std::optional<std::string> status_error) {
  state.run.status_error = std::move(status_error);
  if (installed || !state.root) {
    state.run.folder_refusal.reset();
    state.run.folder_check.reset();
    state.run.installation.reset();
    return;
  }
  state.run.folder_check = start_folder_check(state, *state.root, FolderUse::kSaved);
}

bool take_saved_folder_verdict(LauncherState& state, const user_events::FolderChecked& checked) {
  if (state.run.folder_check != checked.check) return false;
  state.run.folder_check.reset();
  // An installation's own fault is the status run's to name, with its remedy.
  state.run.folder_refusal = checked.installation ? std::nullopt : checked.refusal;
  state.run.installation.reset();
  if (checked.installation && state.run.status_error) {
    state.run.installation = InstallationFault{*checked.installation, *state.run.status_error};
  }
  emit_snapshot(state);
  return true;
}

}  // namespace zav_launcher_ui
