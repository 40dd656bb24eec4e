#include "zav-launcher/update/post_update_check.h"

#include "zav-launcher/launch/launch_outcome.h"
#include "zav-launcher/releases/garbage_collection.h"

namespace zav_launcher {

namespace fs = std::filesystem;

std::expected<void, CoreError> post_update_launch_check(const RootFs& in, State& state,
                                                        const zav_release::TrustedKey& trusted_key,
                                                        std::string_view release_id,
                                                        std::uint64_t seconds, bool launch_check,
                                                        ResultObject& result, WatchClock& clock) {
  if (launch_check && version_status(state, release_id) == VersionStatus::kComplete) {
    auto verdict = watch_release_launch(in, state, release_id, seconds, clock);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    result.put("launch_check", launch_verdict_json(*verdict));
    if (auto recorded = record_launch_check(in, state, release_id, verdict->pass, verdict->reason);
        !recorded) {
      return recorded;
    }
  }
  if (state.active && version_status(state, *state.active) == VersionStatus::kGood) {
    cleanup_plaintext_fallback(in, state, trusted_key, result);
  }
  // Collection keeps whatever the state lists, so it is safe after any
  // successful update; waiting for a passed launch check would let the root
  // grow without bound for a player whose releases never get one.
  if (state.active) result.put("gc", garbage_report_json(collect_garbage(in, state)));
  return {};
}

}  // namespace zav_launcher
