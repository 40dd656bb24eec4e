#pragma once
// The update driver: brings one locked root to the release that the signed
// channel pointer names, recording each durable step in state.json so that a
// run stopped anywhere resumes and converges on the next one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/core/result_object.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/state/state_document.h"
#include "zav-launcher/update/release_plan.h"
#include "zav-launcher/update/run_options.h"
#include "zav-release/documents.h"
#include "zav-release/pointer.h"
#include "zav-release/records.h"

namespace zav_launcher {

// `root` exists; run_cli holds launcher.lock exclusively.
std::expected<void, CoreError> update(const RootFs& in, const RunOptions& options,
                                      ResultObject& result);

// Takes a freshly verified pointer into the in-memory state: a new pointer
// becomes the accepted record (the first one ever also sets trust_origin
// "fresh"); with --retry-bad its manifest leaves bad_manifests. The next save
// makes it durable.
void record_accepted_pointer(State& state, const zav_release::VerifiedChannel& pointer,
                             zav_release::PointerAcceptance acceptance, bool retry_bad);

// The bytes the transfer still writes into staging/<release_id>: files
// already staged with their size cost nothing (unless the staging folder is
// about to be removed, `staging_kept` false); with hard links only the
// downloaded contents count (reused files are linked).
std::uint64_t bytes_to_write(const RootFs& in, std::string_view release_id,
                             const zav_release::Manifest& manifest, const ReleasePlan& plan,
                             bool hard_links, bool staging_kept = true);

// The objects that a plan downloads.
std::unordered_set<std::string_view> download_hash_set(const ReleasePlan& plan);

}  // namespace zav_launcher
