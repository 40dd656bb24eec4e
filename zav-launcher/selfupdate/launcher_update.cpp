/*
 * Takes one update pass from the channel pointer to a staged launcher. fetch_launcher_update
 * checks the pointer against the store and ends early when there is nothing to fetch; otherwise it
 * verifies the manifest, downloads its single file to new_part and passes that to stage_launcher.
 * One NetworkDeadline covers the pointer, manifest and file transfers. The order carries the
 * guarantees: a file gets the name new_ only after its signer, self-check and hash have passed,
 * and the pending record that the next start looks for is written last.
 */
#include "zav-launcher/selfupdate/launcher_update.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher/core/release_error_map.h"
#include "zav-launcher/core/revision.h"
#include "zav-launcher/core/runtime.h"
#include "zav-launcher/core/stoppable_wait.h"
#include "zav-launcher/core/unicode_text.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/rename_retry.h"
#include "zav-launcher/meta/meta_cache.h"
#include "zav-launcher/net/download.h"
#include "zav-launcher/net/fetch.h"
#include "zav-launcher/net/url.h"
#include "zav-launcher/progress/progress.h"
#include "zav-launcher/selfupdate/store.h"
#include "zav-release/object_store.h"
#include "zav-release/pointer.h"

namespace zav_launcher {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kNoProgressLines = 1099511627776;  // 2^40: a launcher never reaches a line

// One deadline over every network step: when it passes, the stop token that
// the transfer layer watches (in its transfers and its back-off waits) fires.
class NetworkDeadline {
 public:
  explicit NetworkDeadline(std::chrono::milliseconds budget)
      : at_(std::chrono::steady_clock::now() + budget), budget_(budget) {
    timer_ = std::jthread([this](std::stop_token own) {
      if (wait_unless_stopped(at_, own)) source_.request_stop();
    });
  }
  std::stop_token token() const { return source_.get_token(); }
  bool passed() const {
    // The clock is checked as well because the timer thread may wake a little after at_.
    return source_.stop_requested() || std::chrono::steady_clock::now() >= at_;
  }
  CoreError error() const {
    // Rounds up to whole minutes: 90000 ms gives 149999 / 60000 = 2, and an exact 1800000 ms stays
    // 30.
    const auto minutes = (budget_ + 59999ms) / 60000ms;
    return core_error(ErrorClass::kNetwork, "the launcher update took longer than " +
                                                std::to_string(minutes) + " minutes");
  }

 private:
  std::chrono::steady_clock::time_point at_;
  std::chrono::milliseconds budget_;
  std::stop_source source_;
  // Declared last so that it is destroyed first: the jthread destructor requests a stop and joins
  // while at_ and source_, which the thread uses, still exist. It also means a pass that ends
  // early does not wait out the budget.
  std::jthread timer_;
};

// Runs one network step on the runtime under the deadline. A step still
// running when the deadline passes is abandoned through the stop token.
template <class F>
auto network_step(Runtime& runtime, const NetworkDeadline& deadline, F step)
    -> std::invoke_result_t<F&, std::stop_token> {
  using R = std::invoke_result_t<F&, std::stop_token>;
  if (deadline.passed()) return R(std::unexpect, deadline.error());
  auto future = runtime.spawn(
      [step = std::move(step), stop = deadline.token()]() mutable { return step(stop); });
  // Blocks until the step has returned, so a step may capture the caller's locals by reference.
  R result = future.get();
  // Checked again so that a transfer cut off by the token is reported as the deadline error and
  // not as whatever error the stop caused. A success that arrives too late is dropped too.
  if (deadline.passed()) return R(std::unexpect, deadline.error());
  return result;
}

// Best effort: a folder that cannot be opened or listed is left alone. Entries whose names begin
// with the wanted hash stay, so what an earlier pass left for the same object is still there for
// the coming fetch.
void clean_download_folder(const fs::path& folder, std::string_view sha256) {
  auto dir = zav_launcher_platform::Folder::open(folder, true);
  if (!dir) return;
  auto entries = dir->list();
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!entry.name.starts_with(sha256)) (void)remove_file_quietly(folder / entry.name);
  }
}

CoreError verification(std::string text) { return core_error(ErrorClass::kVerification, text); }

}  // namespace

bool staged_matches(const fs::path& path, std::string_view sha256, std::uint64_t size) {
  auto digest = sha256_file_hex(path);
  return digest && digest->sha256 == sha256 && digest->bytes == size;
}

std::expected<Identity, CoreError> stage_launcher(const SignerCheck& signer_check,
                                                  const LauncherUpdatePaths& paths,
                                                  const zav_release::VerifiedChannel& pointer,
                                                  const zav_release::FileEntry& file,
                                                  const SelfCheckLimits& limits) {
  // The download is placed without execute bits; it is about to be run.
  if (auto set = zav_launcher_platform::set_permissions(paths.new_part, 0755); !set) {
    return std::unexpected(path_io_error(paths.new_part, IoError::from(set.error())));
  }
  // Must come before run_self_check, which executes the file.
  if (auto signer = signer_check(paths.new_part); !signer) {
    return std::unexpected(verification("launcher signature: " + signer.error()));
  }
  const std::uint64_t seq = pointer.channel.release_seq;
  auto identity = run_self_check(paths.new_part, seq, limits);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // The hash is taken after the self-check, since the file lay on disk and was run in the
  // meantime. What gets renamed has to be the bytes the manifest names.
  if (!staged_matches(paths.new_part, file.sha256, file.size)) {
    return std::unexpected(verification("staged launcher changed after its check"));
  }
  if (auto renamed = rename_with_retry(paths.new_part, paths.new_, kRenameBudgetMax); !renamed) {
    return std::unexpected(path_io_error(paths.new_, std::move(renamed.error())));
  }
  fault_point("su-staged");
  // Saved after the rename: if the process ends between the two, the next start finds new_ without
  // a record and does not swap it in. The version is the build's own answer, the hash and size are
  // the manifest's, and the zeros start attempts and trials afresh.
  if (auto saved = save_pending(paths.update_json,
                                Pending{seq, identity->version, file.sha256, file.size, 0, 0});
      !saved) {
    return std::unexpected(core_error(ErrorClass::kOther, saved.error()));
  }
  return std::move(*identity);
}

std::expected<std::optional<StagedLauncher>, CoreError> fetch_launcher_update(
    const LauncherUpdateInputs& in, const LauncherUpdateOptions& options) {
  using Result = std::expected<std::optional<StagedLauncher>, CoreError>;
  // Against build 0 every release number above 0 would look newer, so this is refused before any
  // network work.
  if (in.build_seq == 0) {
    return std::unexpected(
        core_error(ErrorClass::kUsage, "an unversioned launcher build does not update itself"));
  }
  auto runtime = build_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  NetworkDeadline deadline(options.deadline);
  auto client = build_http_client(in.ca_cert, options.http);
  if (!client) return std::unexpected(std::move(client.error()));
  // Normalized once, because base also goes into the trust string below: an address with and
  // without its final "/" must count as the same source.
  const std::string base = with_final_slash(in.base_url);

  if (deadline.passed()) return std::unexpected(deadline.error());
  auto fetched =
      fetch_channel_pointer(**runtime, *client, base, in.channel, in.key,
                            {options.retry, deadline.token(), options.channel_retry_pause});
  // Looked at before the fetch's own error, for the same reason as in network_step, which this
  // call does not go through.
  if (deadline.passed()) return std::unexpected(deadline.error());
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  const zav_release::VerifiedChannel& pointer = fetched->verified;

  auto store = load_store(in.store_path);
  // An unreadable store ends the pass. Going on as if it were empty would forget the accepted
  // pointer and the list of bad builds.
  if (!store) {
    return std::unexpected(
        core_error(ErrorClass::kLocked, path_display(in.store_path) + " cannot be read now"));
  }
  const std::string trust = in.key.line + " " + base;
  // The accepted pointer only means something for the key and address it came from, so a change of
  // either drops it. The bad list is kept.
  if (store->trust != trust) {
    store->trust = trust;
    store->accepted.reset();
  }
  std::optional<zav_release::AcceptedPointer> accepted;
  if (store->accepted)
    accepted = zav_release::AcceptedPointer{store->accepted->seq, store->accepted->sha256};
  auto acceptance =
      zav_release::accept_pointer(pointer, in.channel, zav_launcher_platform::unix_now(), accepted);
  if (!acceptance) return std::unexpected(map_release_error(std::move(acceptance.error())));
  // The new pointer is saved before anything is done with it, so later passes are compared with it
  // even if this one fails further on.
  if (*acceptance == zav_release::PointerAcceptance::New) {
    store->accepted = StoreAccepted{pointer.channel.seq, pointer.sha256};
    if (auto saved = save_store(*store, in.store_path); !saved) {
      return std::unexpected(core_error(ErrorClass::kOther, saved.error()));
    }
  }

  const zav_release::Channel& channel = pointer.channel;
  // Done ahead of the early return below, so that a build staged for a release the channel no
  // longer offers is not swapped in at the next start.
  if (auto pending = load_pending(in.paths);
      pending && pending_differs(*pending, channel.release_seq)) {
    remove_staged(in.paths);
  }
  // Build 12 stops here for releases 12 and 11, and for 13 if 13 is in the bad list; the channel
  // can therefore not move a launcher backwards. The empty optional is a success, not an error.
  if (channel.release_seq <= in.build_seq ||
      std::ranges::find(store->bad, channel.release_seq) != store->bad.end()) {
    return Result(std::nullopt);
  }
  // An earlier pass may have staged this release already. The file is hashed again, and a damaged
  // or missing one falls through to a new download.
  if (auto pending = load_pending(in.paths);
      pending && pending->seq == channel.release_seq &&
      staged_matches(in.paths.new_, pending->sha256, pending->size)) {
    return Result(StagedLauncher{pending->version, pending->seq});
  }

  const std::string url = manifest_url(base, channel.release_id);
  auto manifest_documents = network_step(
      **runtime, deadline,
      [&](std::stop_token stop) -> std::expected<std::pair<std::string, std::string>, CoreError> {
        // The pointer states the manifest's size, but the fixed bound still caps it, so the
        // smaller of the two limits the read.
        auto document = fetch_bounded(*client, url, std::min(channel.manifest_size, kManifestBound),
                                      options.retry, stop);
        if (!document) return std::unexpected(std::move(document.error()));
        auto signature =
            fetch_bounded(*client, url + ".minisig", kSignatureBound, options.retry, stop);
        if (!signature) return std::unexpected(std::move(signature.error()));
        return std::pair{std::move(*document), std::move(*signature)};
      });
  if (!manifest_documents) return std::unexpected(std::move(manifest_documents.error()));
  auto manifest =
      zav_release::verify_manifest(in.key, manifest_documents->first, manifest_documents->second);
  if (!manifest) return std::unexpected(map_release_error(std::move(manifest.error())));
  if (auto matches =
          zav_release::check_manifest_against_pointer(*manifest, pointer, LAUNCHER_REVISION);
      !matches) {
    return std::unexpected(map_release_error(std::move(matches.error())));
  }

  const zav_release::Manifest& m = manifest->manifest;
  // The count is tested before front(), which must not be called on an empty list.
  if (!channel.release_id.starts_with("launcher-") || m.entry != kLauncherEntry ||
      m.files.size() != 1 || m.files.front().path != kLauncherEntry) {
    return std::unexpected(
        verification("release " + channel.release_id + " is not a launcher release"));
  }
  const zav_release::FileEntry file = m.files.front();
  // Judged by the manifest's size, before a byte of the file is fetched.
  if (file.size > options.file_limit) {
    return std::unexpected(verification("launcher release is " + std::to_string(file.size) +
                                        " bytes; the limit is " +
                                        std::to_string(options.file_limit)));
  }
  // Counted in UTF-16 units, so a character outside the basic plane counts as two. It stands
  // before the clean-up, so a refusal removes nothing there.
  if (utf16_length(in.paths.new_part.string()) > kNewPartPathLimit) {
    return std::unexpected(core_error(ErrorClass::kUnsupported,
                                      "the launcher folder path is too long for launcher updates"));
  }

  // From here on no earlier staged build remains, and a failed download leaves nothing for the
  // next start to swap in.
  remove_staged(in.paths);
  (void)remove_file_quietly(in.paths.new_part);
  clean_download_folder(in.download_dir, file.sha256);
  if (auto made = zav_launcher_platform::make_folders(in.download_dir); !made) {
    return std::unexpected(path_io_error(in.download_dir, IoError::from(made.error())));
  }

  auto downloaded = network_step(
      **runtime, deadline, [&](std::stop_token stop) -> std::expected<void, CoreError> {
        TransferContext ctx(base, in.download_dir, *client,
                            make_progress("launcher", file.size, 1, kNoProgressLines),
                            options.retry);
        return fetch_object(ctx, file.sha256, in.paths.new_part, file.size, stop);
      });
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  // Flushed before stage_launcher renames it, so that a power loss cannot leave the final name on
  // a file whose contents never reached the disk.
  if (auto synced = sync_file(in.paths.new_part); !synced) {
    return std::unexpected(path_io_error(in.paths.new_part, std::move(synced.error())));
  }
  fault_point("su-downloaded");

  auto identity = stage_launcher(in.signer_check, in.paths, pointer, file, options.self_check);
  // Both names are cleared because staging can fail on either side of its rename: a failed
  // save_pending leaves the file under new_ already.
  if (!identity) {
    (void)remove_file_quietly(in.paths.new_part);
    remove_staged(in.paths);
    return std::unexpected(std::move(identity.error()));
  }
  return Result(StagedLauncher{identity->version, channel.release_seq});
}

}  // namespace zav_launcher
