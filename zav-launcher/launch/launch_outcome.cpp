/*
 * Turns launch-check verdicts into saved changes of the state: a release's status, the list of bad
 * manifests and the active and fallback pair. record_launch_check settles a pass itself and hands
 * the fail of a complete release to record_fail, which may switch to the fallback. The passive
 * path takes the root lock, reloads the state, records the pass, retires a plaintext fallback and
 * only then collects garbage. Only record_passive_pass takes a lock here; the other functions work
 * on the State their caller passes in.
 */
#include "zav-launcher/launch/launch_outcome.h"

#include <algorithm>

#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/meta/meta_cache.h"
#include "zav-launcher/releases/activation.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-release/object_store.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

CoreError launch_failed(std::string_view release_id, std::string_view reason) {
  return core_error(ErrorClass::kBadRelease, "launch check failed for " + std::string(release_id) +
                                                 ": " + std::string(reason));
}

// The answer points into the state's own map and is no copy, so it must not be used once that
// entry is erased.
const VersionEntry* find_entry(const State& state, std::string_view release_id) {
  auto found = state.versions.find(std::string(release_id));
  return found == state.versions.end() ? nullptr : &found->second;
}

// The release must have an entry, since at() throws for an unknown id; record_launch_check calls
// this only for a complete one. Each path returns an error, either that of a failed save or the
// launch failure itself.
std::expected<void, CoreError> record_fail(const RootFs& in, State& state,
                                           std::string_view release_id, std::string_view reason) {
  const std::string id(release_id);
  VersionEntry& entry = state.versions.at(id);
  entry.status = VersionStatus::kBad;
  // The search keeps a manifest hash from being listed twice.
  if (std::ranges::find(state.bad_manifests, entry.manifest_sha256) == state.bad_manifests.end()) {
    state.bad_manifests.push_back(entry.manifest_sha256);
  }
  // Without a switch to make, only the bad mark is saved. An active release that has no fallback
  // therefore stays active although it is now marked bad.
  if (state.active != id || !state.fallback) {
    if (auto saved = save_state(in, state, std::nullopt); !saved) return saved;
    return std::unexpected(launch_failed(id, reason));
  }

  // Copied because the reset below destroys the string, while the log line and the new active id
  // still need it.
  const std::string fallback = *state.fallback;
  std::expected<void, CoreError> target;
  // A failed load counts as a refused fallback and does not return at once, so the bad mark still
  // reaches the disk further down.
  if (auto fresh = load_state(in); !fresh) {
    target = std::unexpected(std::move(fresh.error()));
  } else {
    target = check_fallback_target(in, state, *fresh, fallback);
  }
  if (target) {
    append_log_line(in, "launch check failed for " + id + "; active is now " + fallback);
    // With B active and A as fallback, A becomes active and no fallback is left. If A failed a
    // check later, it would take the branch above and stay active.
    state.active = fallback;
    state.fallback.reset();
    prune_version_entries(state, std::nullopt);
    if (auto saved = save_state(in, state, std::nullopt); !saved) return saved;
    return std::unexpected(launch_failed(id, reason));
  }
  // A refused fallback leaves the active and fallback ids as they were; the save stores the bad
  // mark alone.
  const std::string refusal = target.error().message;
  if (auto saved = save_state(in, state, std::nullopt); !saved) return saved;
  append_log_line(
      in, "launch check failed for " + id + "; fallback " + fallback + " refused: " + refusal);
  return std::unexpected(core_error(
      ErrorClass::kVerification, "launch check failed for " + id + ": " + std::string(reason) +
                                     "; fallback " + fallback + " was not activated: " + refusal));
}

}  // namespace

std::expected<void, CoreError> record_launch_check(const RootFs& in, State& state,
                                                   std::string_view release_id, bool pass,
                                                   std::string_view reason) {
  const VersionEntry* entry = find_entry(state, release_id);
  // Taken before anything changes: set_version_status below alters the status, and the last fault
  // point still depends on the old one.
  const bool complete = entry != nullptr && entry->status == VersionStatus::kComplete;
  if (pass) {
    fault_point("launch-checked");
    if (entry == nullptr) return {};
    // A release that passes is no longer listed bad, whatever listed it.
    const bool was_listed = std::erase(state.bad_manifests, entry->manifest_sha256) > 0;
    // Nothing would change, so the state file is not rewritten, as when a good release passes
    // again. A release that is not complete can still leave the bad list here, but it keeps its
    // status.
    if (!complete && !was_listed) return {};
    if (complete) set_version_status(state, release_id, VersionStatus::kGood);
    if (auto saved = save_state(in, state, std::nullopt); !saved) return saved;
    if (complete) fault_point("good");
    return {};
  }
  // Only a complete release can be marked bad by a check. The failure of one already good is
  // reported as an error and changes nothing in the state.
  if (!complete) return std::unexpected(launch_failed(release_id, reason));
  return record_fail(in, state, release_id, reason);
}

std::expected<void, CoreError> check_fallback_target(const RootFs& in, const State& state,
                                                     const LoadedState& fresh,
                                                     std::string_view fallback_id) {
  return verify_activation_target(in, state, fresh.key, fallback_id);
}

ReleaseProtection is_protected_release(const RootFs& in, const State& state,
                                       const zav_release::TrustedKey& trusted_key,
                                       std::string_view release_id) {
  const VersionEntry* entry = find_entry(state, release_id);
  if (entry == nullptr) return ReleaseProtection::kUnknown;
  auto manifest = load_cached_manifest(in, trusted_key, release_id, entry->manifest_sha256);
  if (!manifest) return ReleaseProtection::kUnknown;
  return zav_release::lists_protected_assets_index(manifest->manifest)
             ? ReleaseProtection::kProtected
             : ReleaseProtection::kPlaintext;
}

std::expected<std::optional<std::string>, CoreError> retire_plaintext_fallback(
    const RootFs& in, State& state, const zav_release::TrustedKey& trusted_key) {
  if (!state.active || !state.fallback) return std::nullopt;
  if (version_status(state, *state.active) != VersionStatus::kGood) return std::nullopt;
  // Both answers must be definite: a manifest that cannot be loaded gives kUnknown on its side,
  // and the fallback is then kept.
  if (is_protected_release(in, state, trusted_key, *state.active) !=
          ReleaseProtection::kProtected ||
      is_protected_release(in, state, trusted_key, *state.fallback) !=
          ReleaseProtection::kPlaintext) {
    return std::nullopt;
  }
  const std::string retired = *state.fallback;
  state.fallback.reset();
  prune_version_entries(state, std::nullopt);
  if (auto saved = save_state(in, state, std::nullopt); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  append_log_line(in, "protected " + *state.active + " is good; plaintext fallback " + retired +
                          " released for GC");
  return retired;
}

bool cleanup_plaintext_fallback(const RootFs& in, State& state,
                                const zav_release::TrustedKey& trusted_key, ResultObject& result) {
  auto retired = retire_plaintext_fallback(in, state, trusted_key);
  if (!retired) {
    append_log_line(in, "plaintext fallback cleanup skipped: " + retired.error().message);
    return false;
  }
  // Two layers are unwrapped here: the outer one held an error, handled above, and the inner one
  // is empty when the rule did not apply.
  if (!*retired) return false;
  result.put("retired_fallback", **retired);
  return true;
}

nlohmann::json garbage_report_json(const GarbageReport& report) {
  return nlohmann::json{{"left", report.left}, {"removed", report.removed}};
}
}  // namespace zav_launcher

namespace zav_launcher {

std::expected<void, CoreError> record_passive_pass(const RootFs& in, std::string_view release_id,
                                                   std::string_view reason, ResultObject& result) {
  auto lock = lock_open_root(in);
  if (!lock) {
    append_log_line(in, "passive launch check of " + std::string(release_id) +
                            " not recorded: " + lock.error().message);
    return {};
  }
  // Loaded under the lock, because a passive watch can give up its start locks before it follows
  // the client, and another command may have changed the state since then.
  auto loaded = load_state(in);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  State& state = loaded->state;
  // False also when no release is active, since an empty optional never equals an id.
  if (state.active == release_id) {
    if (auto recorded = record_launch_check(in, state, release_id, true, reason); !recorded) {
      return recorded;
    }
    // Garbage is collected only when a fallback was really retired, so "gc" appears in the result
    // only together with "retired_fallback". The lock is held until the collection has ended.
    if (cleanup_plaintext_fallback(in, state, loaded->key, result)) {
      result.put("gc", garbage_report_json(collect_garbage(in, state)));
    }
  }
  release_root_lock(std::move(*lock));
  return {};
}

}  // namespace zav_launcher
