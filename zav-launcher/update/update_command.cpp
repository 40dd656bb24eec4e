/*
 * Brings the root to the release its channel pointer names. update() loads the state, fetches and
 * judges the pointer, and fills one UpdateRun that the later steps share. An active release that
 * already matches ends in finish_up_to_date; otherwise check_retained decides whether the folder
 * under versions can be taken as it is (reuse_retained) or has to be built again (stage_release),
 * and both ways lead to activate_release and the launch check. The State is changed in memory and
 * made durable by save_state at fixed points, and the order of those saves against the work on
 * disk lets a stopped run be resumed.
 */
#include "zav-launcher/update/update_command.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher/core/release_error_map.h"
#include "zav-launcher/core/revision.h"
#include "zav-launcher/core/runtime.h"
#include "zav-launcher/core/worker_lines.h"
#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/fsx/verified_copy.h"
#include "zav-launcher/meta/meta_cache.h"
#include "zav-launcher/net/http_client.h"
#include "zav-launcher/net/rate_limiter.h"
#include "zav-launcher/releases/activation.h"
#include "zav-launcher/state/housekeeping.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-launcher/state/state_store.h"
#include "zav-launcher/update/link_probe.h"
#include "zav-launcher/update/post_update_check.h"
#include "zav-launcher/update/seal_staging.h"
#include "zav-launcher/update/transfer.h"
#include "zav-release/minisign.h"
#include "zav-release/path.h"
#include "zav-release/pointer.h"
#include "zav-release/quoted_form.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using zav_release::PointerAcceptance;
using zav_release::VerifiedChannel;
using zav_release::VerifiedManifest;

// download_files is the length of the download list, while the other three are totals the plan
// already carries. reuse_retained puts an object with the same keys, all zero, plus "retained".
nlohmann::json plan_json(const ReleasePlan& plan) {
  return {{"reuse_files", plan.reuse_files},
          {"reuse_bytes", plan.reuse_bytes},
          {"download_files", plan.download.size()},
          {"download_bytes", plan.download_bytes}};
}

// The status of the release's entry when it was recorded for this very
// manifest; none otherwise.
std::optional<VersionStatus> entry_status(const State& state, const std::string& release_id,
                                          const std::string& manifest_sha256) {
  // An entry under the same id but with another manifest hash counts as no entry. If the state
  // lists r5 with hash A and the pointer names r5 with hash B, the result is none, so
  // check_retained answers kRebuild and the old status is not applied to the new content.
  const auto found = state.versions.find(release_id);
  if (found == state.versions.end() || found->second.manifest_sha256 != manifest_sha256) {
    return std::nullopt;
  }
  return found->second.status;
}

// A stat that fails also answers false, so check_retained treats a folder it cannot look at like
// one that is not there.
bool is_directory(const RootFs& in, const fs::path& path) {
  auto info = in.stat(path);
  return info && info->kind == EntryKind::kDirectory;
}

// Logs and announces a pointer that moves the root to an older release.
void announce_rollback(const RootFs& in, const State& state, const zav_release::TrustedKey& key,
                       const std::string& release_id, const zav_release::Manifest& manifest,
                       ResultObject& result) {
  // Without an active release there is nothing to roll back from.
  if (!state.active) return;
  const std::string& active = *state.active;
  const auto entry = state.versions.find(active);
  const std::string recorded =
      entry == state.versions.end() ? std::string() : entry->second.manifest_sha256;
  // The announcement is best effort: when the active release's manifest cannot be loaded, the
  // reason goes to the log and the update carries on without comparing the two.
  auto active_manifest = load_cached_manifest(in, key, active, recorded);
  if (!active_manifest) {
    append_log_line(in, "active manifest " + active + ": " + active_manifest.error().message);
    return;
  }
  // The order comes from release_seq, not from the ids. With 12 active, a manifest of 9 is
  // announced as a rollback; one of 12 or 13 returns here.
  if (manifest.release_seq >= active_manifest->manifest.release_seq) return;
  const std::string text = "announced-rollback from " + active + " to " + release_id;
  append_log_line(in, text);
  emit_line(text);
  result.put("announced_rollback", nlohmann::json{{"from", active}, {"to", release_id}});
}

// kReuse leads to reuse_retained, kRebuild to stage_release, which plans and transfers the release
// again. A release that must not be rebuilt is reported as an error instead of a third value.
enum class RetainedCheck { kReuse, kRebuild };

// Whether versions/<id> can be taken as it is. Only a release recorded as
// sealed (or a staging whose folder has already moved) is compared; the active
// release quickly, any other in full.
std::expected<RetainedCheck, CoreError> check_retained(const RootFs& in, const State& state,
                                                       const std::string& release_id,
                                                       std::optional<VersionStatus> status,
                                                       const zav_release::Manifest& manifest,
                                                       bool retry_bad) {
  const fs::path& root = in.root();
  const fs::path folder = version_dir(root, release_id);
  // No status means that the state has no entry for this very manifest, so whatever stands in the
  // folder is not compared.
  if (!status || !is_directory(in, folder)) return RetainedCheck::kRebuild;
  // A kStaging entry with no staging folder left is a run stopped after the move but before the
  // save of kComplete, so the content may be whole under versions. If the staging folder still
  // exists, the answer is kRebuild and stage_release resumes it. A kBad release is compared only
  // with retry_bad, and a kRepairing one not at all.
  const bool candidate =
      *status == VersionStatus::kComplete || *status == VersionStatus::kGood ||
      (*status == VersionStatus::kBad && retry_bad) ||
      (*status == VersionStatus::kStaging && !in.exists(staging_dir(root, release_id)));
  if (!candidate) return RetainedCheck::kRebuild;
  const bool is_active = state.active == release_id;
  // The fourth argument asks for the full hash check; it is false for the active release, which
  // gets the quick one.
  auto diff = compare_tree(in, folder, manifest.files, !is_active, manifest.entry);
  // A comparison that could not be carried out is an error, not a difference: answering kRebuild
  // here could have stage_release remove a folder that is whole.
  if (!diff) return std::unexpected(io_error_at(folder, diff.error()));
  if (diff->empty()) return RetainedCheck::kReuse;
  // A differing active release stops the update, because kRebuild would let stage_release remove
  // the folder that is in use.
  if (is_active) {
    return std::unexpected(core_error(ErrorClass::kVerification,
                                      "active version " + release_id + " fails the quick check (" +
                                          format_tree_diff(*diff) + "); run repair"));
  }
  append_log_line(in, "retained " + release_id + " fails the full hash check (" +
                          format_tree_diff(*diff) + "); rebuilding");
  return RetainedCheck::kRebuild;
}

}  // namespace

void record_accepted_pointer(State& state, const VerifiedChannel& pointer,
                             PointerAcceptance acceptance, bool retry_bad) {
  // For any other acceptance the accepted record stays as it is, but retry_bad below still
  // applies.
  if (acceptance == PointerAcceptance::New) {
    // This test has to come before the assignment below: once accepted is set, the first pointer
    // can no longer be told from a later one.
    if (!state.accepted) state.trust_origin = "fresh";
    state.accepted = AcceptedState{pointer.channel.seq, pointer.sha256};
  }
  if (retry_bad) std::erase(state.bad_manifests, pointer.channel.manifest_sha256);
}

// A release id no launcher can hold as a folder ("con") is the release host's
// fault: nothing local is wrong, and nothing is written.
std::expected<void, CoreError> check_pointer_release_id(std::string_view channel,
                                                        std::string_view release_id) {
  // The result is the text of the fault, or none when the id can be used.
  auto fault = zav_release::release_id_fault(release_id);
  if (!fault) return {};
  return std::unexpected(core_error(
      ErrorClass::kVerification, "the pointer of channel " + std::string(channel) +
                                     " names release id " + zav_release::quoted_form(release_id) +
                                     ", which no launcher installs (" + *fault +
                                     "); the publisher must publish the release under another id"));
}

// The views refer to the hash texts of plan.download, so the plan must outlive the set. Two
// entries with the same hash give one element.
std::unordered_set<std::string_view> download_hash_set(const ReleasePlan& plan) {
  std::unordered_set<std::string_view> hashes;
  for (const zav_release::FileEntry& file : plan.download) hashes.insert(file.sha256);
  return hashes;
}

// Example with hard links and nothing staged: a (100 bytes, downloaded), b (same content as a) and
// c (50 bytes, reused) give 200, since a and b both carry a downloaded hash and c is linked.
// Without hard links the sum is 250. If a is already staged and staging_kept is true, a adds
// nothing in either case.
std::uint64_t bytes_to_write(const RootFs& root_fs, std::string_view release_id,
                             const zav_release::Manifest& manifest, const ReleasePlan& plan,
                             bool hard_links, bool staging_kept) {
  const fs::path staging = staging_dir(root_fs.root(), release_id);
  // Each staged file is looked at from its folder's handle; nothing moves meanwhile.
  const RootFs in = root_fs.with_folder_cache();
  // The test below goes by content, not by path, so a file counts as downloaded when any entry of
  // the download list has its hash.
  const auto downloaded = download_hash_set(plan);
  std::uint64_t total = 0;
  for (const auto& file : manifest.files) {
    if (staging_kept && already_staged(in, release_file_path(staging, file.path), file.size))
      continue;
    if (!hard_links || downloaded.contains(file.sha256)) total += file.size;
  }
  return total;
}

namespace {

// What one update run holds once the channel's pointer is accepted.
struct UpdateRun {
  // The references point to objects owned by update(), so a run must not outlive that call. The
  // state is shared and changed through it; release_id, manifest_sha256 and status are copies.
  const RootFs& in;
  const RunOptions& options;
  ResultObject& result;
  State& state;
  const zav_release::TrustedKey& key;
  Runtime& runtime;
  const HttpClient& client;
  const FetchedPointer& fetched;
  PointerAcceptance acceptance;
  std::string release_id;
  std::string manifest_sha256;
  // The state's entry for this release and manifest, if any.
  std::optional<VersionStatus> status;
};

// A release whose launch check failed is skipped unless asked for again, and
// nothing replaces an active version under repair.
std::expected<void, CoreError> check_release_wanted(const UpdateRun& run) {
  // The bad list holds manifest hashes, not release ids, so the same id published with another
  // manifest is not held back by an earlier failure.
  if (!run.options.retry_bad && std::ranges::find(run.state.bad_manifests, run.manifest_sha256) !=
                                    run.state.bad_manifests.end()) {
    return std::unexpected(core_error(ErrorClass::kBadRelease,
                                      "the pointer names " + run.release_id +
                                          ", whose launch check failed; use update --retry-bad"));
  }
  // The version under repair is the active one, which may differ from the release the pointer
  // names; the update is refused either way.
  if (run.state.active &&
      version_status(run.state, *run.state.active) == VersionStatus::kRepairing) {
    return std::unexpected(
        core_error(ErrorClass::kStateCorrupt,
                   "active version " + *run.state.active + " is being repaired; run repair first"));
  }
  return {};
}

// The active release is the pointer's: up to date only with the manifests
// every later command reads, a lost cached copy fetched again (the
// fallback's at best effort).
std::expected<void, CoreError> finish_up_to_date(UpdateRun& run) {
  State& state = run.state;
  // The manifest is looked up by the hash the pointer names, and failing to get it fails the run,
  // unlike the fallback's further down.
  auto active_manifest = recover_cached_manifest(run.runtime, run.client, run.in, state.base_url,
                                                 run.key, run.release_id, run.manifest_sha256);
  if (!active_manifest) return std::unexpected(std::move(active_manifest.error()));
  // The manifest may come from the cache, so it is held against the pointer fetched in this run
  // before the release is reported as up to date.
  if (auto matches = zav_release::check_manifest_against_pointer(
          *active_manifest, run.fetched.verified, LAUNCHER_REVISION);
      !matches) {
    return std::unexpected(map_release_error(std::move(matches.error())));
  }
  // contains() guards the at() below, which would throw for a fallback that has no entry.
  if (state.fallback && state.versions.contains(*state.fallback)) {
    if (auto kept = recover_cached_manifest(run.runtime, run.client, run.in, state.base_url,
                                            run.key, *state.fallback,
                                            state.versions.at(*state.fallback).manifest_sha256);
        !kept) {
      append_log_line(run.in, "fallback manifest " + *state.fallback + ": " + kept.error().message);
    }
  }
  // The state's accepted record is not touched here: this path is taken only when the pointer was
  // accepted as Same.
  cache_channel(run.in, run.fetched.document, run.fetched.signature);
  emit_line("phase=check release=" + run.release_id + " up-to-date");
  run.result.put("outcome", "up-to-date");
  run.result.put("downloaded_bytes", 0);
  run.result.put("copied_bytes", 0);
  return post_update_launch_check(run.in, state, run.key, run.release_id, run.options.seconds,
                                  run.options.launch_check, run.result);
}

// The retained release is whole: it is recorded complete, nothing fetched.
std::expected<void, CoreError> reuse_retained(UpdateRun& run) {
  emit_line("phase=plan release=" + run.release_id +
            " retained=1 download_files=0 download_bytes=0");
  run.result.put("plan", nlohmann::json{{"retained", true},
                                        {"reuse_files", 0},
                                        {"reuse_bytes", 0},
                                        {"download_files", 0},
                                        {"download_bytes", 0}});
  // The pointer is taken into memory here so that the save below writes it together with the
  // version's status.
  record_accepted_pointer(run.state, run.fetched.verified, run.acceptance, run.options.retry_bad);
  // run.status was read before any change to the state. A release already kGood keeps that status
  // rather than being set back to kComplete.
  const bool was_good = run.status == VersionStatus::kGood;
  // A run killed right after its move left the release unflushed.
  if (run.status == VersionStatus::kStaging) {
    // The flush comes before the save of kComplete; the other way round, a power cut could leave
    // the state calling a release complete whose files never reached the disk. If it fails, the
    // saved entry still says kStaging and the next run comes back here.
    if (auto flushed = flush_moved_release(run.in, run.release_id); !flushed) return flushed;
  }
  if (!was_good) set_version_status(run.state, run.release_id, VersionStatus::kComplete);
  if (auto saved = save_state(run.in, run.state, std::nullopt); !saved) return saved;
  cache_channel(run.in, run.fetched.document, run.fetched.signature);
  if (!was_good) fault_point("complete");
  return {};
}

// Plans, fetches and seals the release in its staging folder, recorded
// complete; what the transfer moved.
std::expected<TransferResult, CoreError> stage_release(UpdateRun& run,
                                                       const zav_release::Manifest& manifest) {
  const RootFs& in = run.in;
  const fs::path& root = in.root();
  const std::string& release_id = run.release_id;
  // The plan has to outlive the transfer, whose jobs refer to the plan's texts instead of copying
  // them.
  const ReleasePlan plan = plan_release(in, run.state, run.key, manifest);
  emit_line(plan_line(release_id, plan));
  run.result.put("plan", plan_json(plan));
  // The space is checked before anything is removed: a refused update
  // leaves the root as it was, the folder of a retained release included.
  const bool resuming = run.status == VersionStatus::kStaging;
  // If the downloads folder cannot be opened, links count as unsupported. That errs on the high
  // side, since reused files are then counted as full copies in the space check.
  const bool links = [&] {
    auto downloads = in.open_dir(root / "downloads", true);
    return downloads && hard_links_supported(*downloads);
  }();
  // Only a resumed run counts staged files as already paid for; otherwise resuming is false and
  // the full need is checked.
  if (auto space =
          check_disk_space(in, bytes_to_write(in, release_id, manifest, plan, links, resuming));
      !space) {
    return std::unexpected(std::move(space.error()));
  }
  // A staging folder the state does not list (made by hand, or left when the
  // state was lost) is taken stock of as a resumed one: the player's entry at
  // a temporary's name in it stays and is named.
  if (!resuming) {
    // This is the folder under versions, left by a release that was not taken as it is. The
    // staging folder is not removed here.
    const fs::path folder = version_dir(root, release_id);
    if (auto removed = in.remove(folder); !removed) {
      return std::unexpected(io_error_at(folder, removed.error()));
    }
  }

  // The accepted pointer and the kStaging entry go out in one save before the first byte is
  // fetched. A run stopped during the transfer is thus found as kStaging by the next one, which
  // resumes it.
  record_accepted_pointer(run.state, run.fetched.verified, run.acceptance, run.options.retry_bad);
  // The whole entry is replaced, so a former status such as kBad, or another manifest's hash under
  // this id, does not survive.
  run.state.versions[release_id] = VersionEntry{run.manifest_sha256, VersionStatus::kStaging};
  prune_version_entries(run.state, release_id);
  if (auto saved = save_state(in, run.state, std::nullopt); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  cache_channel(in, run.fetched.document, run.fetched.signature);
  fault_point("planned");

  // A failed transfer leaves the saved kStaging entry in place, and what was staged so far can be
  // taken up by the next run.
  auto moved = transfer_release(run.client, in, run.state.base_url, release_id, plan,
                                TransferOptions{run.options.progress_mb, run.options.max_kbps});
  if (!moved) return std::unexpected(std::move(moved.error()));
  // Sealing must succeed before the status changes below. A stop between the two leaves kStaging
  // with the folder already moved, the case check_retained looks for and reuse_retained finishes.
  if (auto sealed_ok = seal_staging(in, release_id, manifest.files, manifest.entry); !sealed_ok) {
    return std::unexpected(std::move(sealed_ok.error()));
  }
  set_version_status(run.state, release_id, VersionStatus::kComplete);
  if (auto saved = save_state(in, run.state, std::nullopt); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  fault_point("complete");
  return *moved;
}

}  // namespace

// The local checks and the pointer checks come before the manifest is fetched, and activation
// comes last, so an error on the way returns before this function switches the active release.
std::expected<void, CoreError> update(const RootFs& in, const RunOptions& options,
                                      ResultObject& result) {
  const fs::path& root = in.root();
  sweep_leftovers(in);
  if (options.max_kbps != 0) result.put("max_kbps", effective_kbps(options.max_kbps));

  auto loaded = load_state(in);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto names = check_launcher_names(in); !names) return names;
  // No start can work while a file stands at one of the client's folders:
  // refused before anything is fetched or activated.
  if (auto folders = check_player_folders(in); !folders) return folders;
  // state and key refer into loaded, which therefore has to live until the end of the function;
  // changes to state reach the disk only through a save.
  State& state = loaded->state;
  const zav_release::TrustedKey& key = loaded->key;

  auto client = build_http_client(state.ca_cert);
  if (!client) return std::unexpected(std::move(client.error()));
  auto runtime = build_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  auto fetched = fetch_channel_pointer(**runtime, *client, state.base_url, state.channel, key);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  const VerifiedChannel& pointer = fetched->verified;

  // Stays empty until a pointer has been accepted on this root, so the call below has no earlier
  // record to compare with.
  std::optional<zav_release::AcceptedPointer> accepted;
  if (state.accepted)
    accepted = zav_release::AcceptedPointer{state.accepted->seq, state.accepted->sha256};
  // The pointer is only judged here. It enters the state later, in reuse_retained or
  // stage_release, so an update refused before then does not change the accepted record.
  auto acceptance = zav_release::accept_pointer(pointer, state.channel,
                                                zav_launcher_platform::unix_now(), accepted);
  if (!acceptance) return std::unexpected(map_release_error(std::move(acceptance.error())));
  fault_point("pointer");

  const std::string release_id = pointer.channel.release_id;
  const std::string& manifest_sha256 = pointer.channel.manifest_sha256;
  // The id is checked before it is used to build a path below or is put into the result.
  if (auto valid = check_pointer_release_id(state.channel, release_id); !valid) return valid;
  result.put("release", release_id);

  // The initializers follow the order of UpdateRun's fields, so a new field needs its value at the
  // same place. The status is read once here and does not follow later changes to the state.
  UpdateRun run{
      in,          options,    result,          state,
      key,         **runtime,  *client,         *fetched,
      *acceptance, release_id, manifest_sha256, entry_status(state, release_id, manifest_sha256)};
  if (auto wanted = check_release_wanted(run); !wanted) return wanted;
  // Sealed speaks of the state's record alone; whether the folder is really there is asked
  // separately below.
  const bool sealed = run.status == VersionStatus::kComplete || run.status == VersionStatus::kGood;
  // A release whose folder is gone (an uninstall cut short, a folder the
  // player removed) is no release to start: it is fetched again.
  const bool on_disk = [&] {
    auto info = in.stat(version_dir(root, release_id));
    return info && info->kind == EntryKind::kDirectory;
  }();
  // All four conditions are needed. An active, sealed release whose folder is gone, for example,
  // falls through, and check_retained then answers kRebuild because there is no directory.
  if (*acceptance == PointerAcceptance::Same && state.active == release_id && sealed && on_disk) {
    return finish_up_to_date(run);
  }

  // run.status is none for such a mismatch, so going on would end in a rebuild that removes the
  // folder the active or fallback release still uses. An id that is neither of the two may be
  // rebuilt with the new manifest.
  const auto retained = state.versions.find(release_id);
  if (retained != state.versions.end() &&
      (state.active == release_id || state.fallback == release_id) &&
      retained->second.manifest_sha256 != manifest_sha256) {
    return std::unexpected(
        core_error(ErrorClass::kVerification,
                   "release id " + release_id + " is retained with a different manifest"));
  }

  auto verified_manifest = fetch_manifest(**runtime, *client, in, state.base_url, key, pointer);
  if (!verified_manifest) return std::unexpected(std::move(verified_manifest.error()));
  const zav_release::Manifest& manifest = verified_manifest->manifest;

  // The rollback is announced before any file is compared or fetched, so the line can appear in a
  // run that fails later.
  announce_rollback(in, state, key, release_id, manifest, result);

  // Both counts stay 0 when the retained release is reused.
  TransferResult transferred;
  auto check = check_retained(in, state, release_id, run.status, manifest, options.retry_bad);
  if (!check) return std::unexpected(std::move(check.error()));
  if (*check == RetainedCheck::kReuse) {
    if (auto reused = reuse_retained(run); !reused) return reused;
  } else {
    auto staged = stage_release(run, manifest);
    if (!staged) return std::unexpected(std::move(staged.error()));
    transferred = *staged;
  }

  // Either branch has saved the release as kComplete or kGood by now, so activation works on a
  // finished folder.
  if (auto activated = activate_release(in, state, release_id); !activated) return activated;
  // The outcome is put before the launch check, so the result tells of the activation even when
  // the check returns an error.
  result.put("outcome", "activated");
  result.put("downloaded_bytes", transferred.downloaded_bytes);
  result.put("copied_bytes", transferred.copied_bytes);
  return post_update_launch_check(in, state, key, release_id, options.seconds, options.launch_check,
                                  result);
}

}  // namespace zav_launcher
