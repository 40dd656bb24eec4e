// rollback: makes a retained, sealed release active again. Only the state
// document changes; the target's folder is proved intact first.

#include <string>

#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/releases/activation.h"
#include "zav-launcher/repair/repair.h"
#include "zav-launcher/state/housekeeping.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-launcher/state/state_store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

// An empty status equals neither value, so a release the state has no status for fails this test
// without a check of its own.
bool complete_or_good(std::optional<VersionStatus> status) {
  return status == VersionStatus::kComplete || status == VersionStatus::kGood;
}

// A version named by the user must be good and have its folder. The fallback is returned as the
// state records it, so the caller still has to check its status and files.
std::expected<std::string, CoreError> choose_target(const RootFs& in, const State& state,
                                                    const std::optional<std::string>& to) {
  const fs::path& root = in.root();
  if (to) {
    // The state is asked first, so no text reaches a path unless the state
    // names it as a release.
    if (version_status(state, *to) != VersionStatus::kGood ||
        in.stat(version_dir(root, *to)).value_or(EntryInfo{}).kind != EntryKind::kDirectory) {
      return std::unexpected(
          core_error(ErrorClass::kUsage, *to + " is not a retained good version"));
    }
    return *to;
  }
  if (!state.fallback) {
    return std::unexpected(core_error(ErrorClass::kUsage, "no fallback version is retained"));
  }
  return *state.fallback;
}

}  // namespace

std::expected<void, CoreError> rollback(const RootFs& in, const std::optional<std::string>& to,
                                        ResultObject& result) {
  sweep_leftovers(in);
  auto loaded = load_state(in);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto names = check_launcher_names(in); !names) return names;
  State& state = loaded->state;

  auto target = choose_target(in, state, to);
  if (!target) return std::unexpected(std::move(target.error()));
  // A named target is already known to be good here, so this check really decides for the
  // fallback, which may also be merely complete.
  const std::optional<VersionStatus> status = version_status(state, *target);
  if (!complete_or_good(status)) {
    const std::string name = status ? std::string(version_status_name(*status)) : "unknown";
    return std::unexpected(core_error(
        ErrorClass::kUsage,
        *target + " is " + name + "; only a good or complete version can be rolled back to"));
  }
  // Runs before the shortcut for an already active target, so a damaged active release gives an
  // error and not "unchanged".
  if (auto verified = verify_activation_target(in, state, loaded->key, *target); !verified) {
    return verified;
  }

  if (state.active == *target) {
    result.put("outcome", "unchanged");
    result.put("release", *target);
    return {};
  }
  // The release being left stays retained only when it is worth returning to.
  std::optional<std::string> fallback;
  // With r2 active and good and r1 as fallback, a plain rollback swaps them, and a second one
  // heads back to r2. If r2 is bad, no fallback is left and the second is refused with a usage
  // error.
  if (state.active && complete_or_good(version_status(state, *state.active))) {
    fallback = state.active;
  }
  state.fallback = std::move(fallback);
  state.active = *target;
  // Pruning works on the new active and fallback pair, and comes before the save so that one write
  // stores it all.
  prune_version_entries(state, std::nullopt);
  if (auto saved = save_state(in, state, std::nullopt); !saved) return saved;
  // Logged only once the save has succeeded, so the log names no switch that was not stored.
  append_log_line(in, "rollback: active is now " + *target);
  result.put("outcome", "rolled-back");
  result.put("release", *target);
  return {};
}

}  // namespace zav_launcher
