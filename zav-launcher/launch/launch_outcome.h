#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/core/result_object.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/launch/launch_watch.h"
#include "zav-launcher/releases/garbage_collection.h"
#include "zav-launcher/state/state_document.h"
#include "zav-launcher/state/state_store.h"
#include "zav-release/minisign.h"

namespace zav_launcher {

// Applies one launch-check verdict to the state and saves it when it changes.
// A pass marks a complete release good (fault points "launch-checked", then
// "good" after the save). A fail marks a complete release bad, remembers its
// manifest, and when it is the active release falls back to a fallback that
// still verifies in full; a fail always ends in an error (class bad-release,
// or verification when the fallback was refused).
std::expected<void, CoreError> record_launch_check(const RootFs& in, State& state,
                                                   std::string_view release_id, bool pass,
                                                   std::string_view reason);

// Whether the fallback may become active again: `fresh` is the state loaded
// anew from disk (for its trusted key), `state` the one in memory.
std::expected<void, CoreError> check_fallback_target(const RootFs& in, const State& state,
                                                     const LoadedState& fresh,
                                                     std::string_view fallback_id);

enum class ReleaseProtection { kProtected, kPlaintext, kUnknown };

// Protected when the release's cached manifest lists protected-assets.idx;
// unknown when the state has no entry or the manifest cannot be loaded.
ReleaseProtection is_protected_release(const RootFs& in, const State& state,
                                       const zav_release::TrustedKey& trusted_key,
                                       std::string_view release_id);

// Drops a plaintext fallback behind a good protected active release and saves
// the state; answers the retired id, or none when the rule does not apply.
std::expected<std::optional<std::string>, CoreError> retire_plaintext_fallback(
    const RootFs& in, State& state, const zav_release::TrustedKey& trusted_key);

// retire_plaintext_fallback for a command: a failure is only logged; a
// retirement is written as "retired_fallback". Answers whether one happened.
bool cleanup_plaintext_fallback(const RootFs& in, State& state,
                                const zav_release::TrustedKey& trusted_key, ResultObject& result);

// Records a passing passive watch under a fresh exclusive lock taken without
// waiting in the root `in`: a root held by another command now is only
// logged (the release stays complete), and a release no longer active is not
// recorded.
std::expected<void, CoreError> record_passive_pass(const RootFs& in, std::string_view release_id,
                                                   std::string_view reason, ResultObject& result);

// The garbage collection report as the result object's "gc" value.
nlohmann::json garbage_report_json(const GarbageReport& report);

}  // namespace zav_launcher
