/*
 * Settles in turn the handed-over environment values, the argument check, the instance lock and
 * the trial count, filling one WindowClaim on the way. Each early return gives back the claim as
 * far as it got, so a caller has to read its fields. The trial is counted only once the lock is
 * held.
 */
#include "zav-launcher-ui/main/window_start.h"

#include <vector>

#include "zav-launcher-platform/own_executable.h"
#include "zav-launcher-ui/desktop/ui_start.h"
#include "zav-launcher-ui/main/data_folder.h"
#include "zav-launcher-ui/selfupdate/successor_launcher.h"
#include "zav-launcher/selfupdate/startup_swap.h"
#include "zav-launcher/selfupdate/update_paths.h"

namespace zav_launcher_ui {

namespace platform = zav_launcher_platform;

WindowClaim claim_window_start(std::span<const std::string> arguments, std::uint64_t build_seq) {
  WindowClaim claim;
  // Both variables are taken before the argument check, so a refused start consumes them too.
  const std::optional<std::string> lock_value =
      platform::take_environment_variable(platform::kLockHandoverVariable);
  const std::optional<std::string> tray_value =
      platform::take_environment_variable(platform::kTrayHandoverVariable);
  const std::vector<std::string> args(arguments.begin(), arguments.end());
  claim.tray_mode = tray_start(args, tray_value ? tray_value->c_str() : nullptr);
  // A start the window refuses takes nothing and counts no trial.
  if (!check_ui_args(args)) return claim;

  auto settings = settings_path();
  if (!settings) return claim;
  const auto lock_path = platform::instance_lock_path(launcher_data_folder(*settings));
  if (lock_value) {
    if (auto adopted = platform::adopt_inherited_handle(*lock_value, lock_path))
      claim.lock = std::move(*adopted);
  }
  if (!claim.lock) {
    auto acquired = platform::acquire_single_instance(lock_path);
    // An error returns with no lock and other_runs false; only an empty inner value means another
    // launcher holds the lock.
    if (!acquired) return claim;
    if (!*acquired) {
      claim.other_runs = true;
      return claim;
    }
    claim.lock = std::move(**acquired);
  }

  auto exe = platform::own_executable_path();
  if (!exe) return claim;
  zav_launcher::EnvironmentPairs handover = lock_handover_env(claim.lock->native_handle());
  if (claim.tray_mode) handover.emplace_back(platform::kTrayHandoverVariable, "1");
  // The callback releases claim.lock itself, so the lock may be gone from the claim once this call
  // returns.
  claim.handed_back =
      zav_launcher::count_launcher_trial(zav_launcher::launcher_update_paths(*exe), build_seq,
                                         handover, [&claim] { claim.lock.reset(); });
  return claim;
}

}  // namespace zav_launcher_ui
