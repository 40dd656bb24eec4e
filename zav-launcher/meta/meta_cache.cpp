/*
 * Obtains the signed release documents, refuses those that fail a check, and keeps accepted ones
 * in the root's meta/ folder. Bytes are read within a bound, verified with the key and then tied
 * to a release: fetch_manifest compares them with a channel pointer, recover_cached_manifest with
 * a hash from state. Both try a local copy first and otherwise share the same download and
 * folder-writing helpers. The checks come before the write, so a refused manifest leaves no copy.
 * The pointer is stored separately, when a caller passes its bytes to cache_channel.
 */
#include "zav-launcher/meta/meta_cache.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <span>
#include <system_error>

#include "zav-launcher-platform/file.h"
#include "zav-launcher/core/release_error_map.h"
#include "zav-launcher/core/revision.h"
#include "zav-launcher/core/stoppable_wait.h"
#include "zav-launcher/core/unicode_text.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/rename_retry.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/net/fetch.h"
#include "zav-launcher/state/atomic_write.h"
#include "zav-launcher/state/own_entry.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-release/object_store.h"
#include "zav-release/pointer.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using zav_release::VerifiedChannel;
using zav_release::VerifiedManifest;

constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kManifestSignatureFile = "manifest.json.minisig";
constexpr std::chrono::milliseconds kRenameBudget{30000};

// Windows path limits the game client is built with.
constexpr std::size_t kMaxPath = 259;
constexpr std::size_t kMaxGameFolder = 187;
// Compared with the full path plus one, which lets a full path reach 254 and makes this limit
// tighter than kMaxPath.
constexpr std::size_t kGameBufferChars = 255;

// The root's meta/ folder, opened once without following links and created
// when missing: every read and write of the cache works from this handle, so
// a `meta` swapped for a link mid-run leads nowhere outside the root.
std::expected<RootFs, CoreError> open_meta(const RootFs& in) {
  const fs::path meta = in.root() / "meta";
  auto opened = in.open_sub(meta, /*create=*/true);
  if (!opened) return std::unexpected(path_io_error(meta, std::move(opened.error())));
  return std::move(*opened);
}

// Builds the pair in a temporary folder and swaps the whole folder in last, for "r1" from
// meta/.tmp-r1 to meta/r1, so the final name does not receive a manifest whose signature is still
// unwritten. The caller must have verified both documents.
std::expected<void, CoreError> write_manifest_cache(const RootFs& meta, std::string_view release_id,
                                                    std::string_view document,
                                                    std::string_view signature) {
  const fs::path temp = meta.root() / (".tmp-" + std::string(release_id));
  const fs::path final_folder = meta.root() / std::string(release_id);
  {
    // Only a folder this launcher could have left there goes.
    auto dir = meta.open_dir(meta.root());
    if (!dir) return std::unexpected(path_io_error(temp, std::move(dir.error())));
    // An earlier run that stopped halfway may have left the same temporary name; it has to go
    // first, or its files would be carried into the new folder. A name that cannot be cleared ends
    // the write.
    if (auto cleared = clear_own_name(*dir, temp.filename(), temp, OwnMade::kFolder,
                                      "unfinished manifest copy");
        !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
  }
  if (auto made = meta.create_dirs(temp); !made) {
    return std::unexpected(path_io_error(temp, std::move(made.error())));
  }
  // A failed write returns at once and leaves the temporary folder behind; the next write for the
  // same release clears it.
  for (auto [name, bytes] :
       {std::pair{kManifestFile, document}, std::pair{kManifestSignatureFile, signature}}) {
    if (auto written = write_flushed(meta, temp / std::string(name), bytes); !written) {
      return std::unexpected(path_io_error(temp, std::move(written.error())));
    }
  }
  // The folder's entries are flushed before the rename, or a power loss could leave the final name
  // on a folder that lacks its files.
  if (auto synced = meta.sync_folder(temp); !synced) {
    return std::unexpected(path_io_error(temp, std::move(synced.error())));
  }
  // The new name must survive a power loss like the files it holds.
  return replace_folder(meta, temp, final_folder, kRenameBudget);
}

// One file of meta/<release id>/ read whole within `cap`.
std::expected<std::string, CoreError> read_meta_file(const RootFs& meta,
                                                     std::string_view release_id,
                                                     std::string_view file_name,
                                                     std::uint64_t cap) {
  auto bytes =
      read_file_capped(meta, meta.root() / std::string(release_id) / std::string(file_name), cap);
  if (!bytes) {
    // Missing, oversized and unreadable files all become class verification, since a copy that
    // cannot be read cannot be verified. The message gives the path relative to the root, as in
    // "meta/r1/manifest.json: ...".
    return std::unexpected(core_error(ErrorClass::kVerification,
                                      "meta/" + std::string(release_id) + "/" +
                                          std::string(file_name) + ": " + bytes.error().display()));
  }
  return std::move(*bytes);
}

// Works from an already open meta/ in a fixed order: both files, the signature, the hash, the
// release id. The first failure is returned.
std::expected<VerifiedManifest, CoreError> load_cached_manifest_in(
    const RootFs& meta, const zav_release::TrustedKey& key, std::string_view release_id,
    std::string_view expected_sha256) {
  auto document = read_meta_file(meta, release_id, kManifestFile, kManifestBound);
  if (!document) return std::unexpected(std::move(document.error()));
  auto signature = read_meta_file(meta, release_id, kManifestSignatureFile, kSignatureBound);
  if (!signature) return std::unexpected(std::move(signature.error()));
  auto verified = zav_release::verify_manifest(key, *document, *signature);
  if (!verified) return std::unexpected(map_release_error(std::move(verified.error())));
  const std::string id(release_id);
  // A good signature shows who signed the manifest, not which one it is: another validly signed
  // manifest would get this far, and the hash tells the two apart.
  if (verified->sha256 != expected_sha256) {
    return std::unexpected(
        core_error(ErrorClass::kVerification,
                   "meta/" + id + "/manifest.json does not have the SHA-256 recorded in state"));
  }
  // The folder name is not covered by the signature or the hash, so r1's files copied to meta/r9
  // pass both checks and stop here.
  if (verified->manifest.release_id != release_id) {
    return std::unexpected(
        core_error(ErrorClass::kVerification, "meta/" + id + " names another release"));
  }
  return std::move(*verified);
}

// Joins the comparison with the pointer and the path limits of this root. A cached manifest needs
// both as well, since the limits depend on where the root lies.
std::expected<void, CoreError> check_against_pointer(const fs::path& root,
                                                     const VerifiedManifest& manifest,
                                                     const VerifiedChannel& pointer) {
  if (auto matches =
          zav_release::check_manifest_against_pointer(manifest, pointer, LAUNCHER_REVISION);
      !matches) {
    return std::unexpected(map_release_error(std::move(matches.error())));
  }
  return check_path_length(root, pointer.channel.release_id, manifest.manifest.files);
}

// A cached copy whose bytes are the pointer's manifest, loaded. A copy that
// does not load although its bytes match (its signature file lost or damaged)
// is noted and refetched: keeping it would fail every later command alike.
std::optional<VerifiedManifest> cached_manifest_for(const RootFs& in, const RootFs& meta,
                                                    const zav_release::TrustedKey& key,
                                                    const VerifiedChannel& pointer) {
  const std::string& release_id = pointer.channel.release_id;
  // A missing copy or one with another hash is an ordinary miss and leaves no log line. The load
  // below reads the file anew and checks the hash itself, so a file changed between the two reads
  // fails there.
  auto bytes =
      read_file_capped(meta, meta.root() / release_id / std::string(kManifestFile), kManifestBound);
  if (!bytes || zav_release::sha256_hex(*bytes) != pointer.channel.manifest_sha256) {
    return std::nullopt;
  }
  auto loaded = load_cached_manifest_in(meta, key, release_id, pointer.channel.manifest_sha256);
  if (!loaded) {
    append_log_line(in, "cached manifest of " + release_id +
                            " is unusable, fetching it again: " + loaded.error().message);
    return std::nullopt;
  }
  return std::move(*loaded);
}

}  // namespace

std::string channel_url(std::string_view base_url, std::string_view channel) {
  return std::string(base_url) + "channels/" + std::string(channel) + ".json";
}

std::string manifest_url(std::string_view base_url, std::string_view release_id) {
  return std::string(base_url) + "releases/" + std::string(release_id) + "/manifest.json";
}

std::expected<FetchedPointer, CoreError> fetch_channel_pointer(
    Runtime& runtime, const HttpClient& client, std::string_view base_url, std::string_view channel,
    const zav_release::TrustedKey& key, const PointerFetch& how) {
  const std::string document_url = channel_url(base_url, channel);
  const std::string signature_url = document_url + ".minisig";
  // The loop needs no bound of its own: round 0 either returns or pauses, and round 1 returns in
  // each branch.
  for (int attempt = 0;; ++attempt) {
    auto document = runtime.spawn([&] {
      return fetch_bounded(client, document_url, kChannelDocumentBound, how.retry, how.stop);
    });
    auto signature = runtime.spawn(
        [&] { return fetch_bounded(client, signature_url, kSignatureBound, how.retry, how.stop); });
    // Both are waited for, so neither task outlives what it borrows.
    auto document_bytes = document.get();
    auto signature_bytes = signature.get();
    if (!document_bytes) return std::unexpected(std::move(document_bytes.error()));
    if (!signature_bytes) return std::unexpected(std::move(signature_bytes.error()));
    auto verified = zav_release::verify_channel(key, *document_bytes, *signature_bytes);
    if (verified) {
      return FetchedPointer{std::move(*verified), std::move(*document_bytes),
                            std::move(*signature_bytes)};
    }
    CoreError error = map_release_error(std::move(verified.error()));
    // A new document paired with the old signature fails as kVerification, and on round 0 that
    // earns a second fetch. A refusal such as kUnsupported would be the same again and is returned
    // at once.
    if (error.error_class != ErrorClass::kVerification || attempt > 0) {
      return std::unexpected(std::move(error));
    }
    // The pause ends early when the fetch is abandoned; the next fetch then
    // fails at once with the transfer's own error.
    (void)wait_unless_stopped(how.pause, how.stop);
  }
}

// One task fetches both documents in turn while the caller blocks on its result, so `client`
// outlives the borrow. The URL is copied into the task.
std::expected<std::pair<std::string, std::string>, CoreError> fetch_manifest_documents(
    Runtime& runtime, const HttpClient& client, std::string_view url, std::uint64_t bound) {
  return runtime
      .spawn([&client, url = std::string(url),
              bound]() -> std::expected<std::pair<std::string, std::string>, CoreError> {
        auto document = fetch_bounded(client, url, bound);
        if (!document) return std::unexpected(std::move(document.error()));
        auto signature = fetch_bounded(client, url + ".minisig", kSignatureBound);
        if (!signature) return std::unexpected(std::move(signature.error()));
        return std::pair{std::move(*document), std::move(*signature)};
      })
      .get();
}

std::expected<VerifiedManifest, CoreError> fetch_manifest(
    Runtime& runtime, const HttpClient& client, const RootFs& in, std::string_view base_url,
    const zav_release::TrustedKey& key, const VerifiedChannel& pointer) {
  const fs::path& root = in.root();
  const std::string& release_id = pointer.channel.release_id;
  if (release_id.starts_with("launcher-")) {
    return std::unexpected(
        core_error(ErrorClass::kVerification,
                   "release " + release_id + " is a launcher release, not a game release"));
  }
  // One handle on meta/ for the cached copy and the new one alike; no folder
  // there yet means no cached copy.
  auto meta = in.open_sub(root / "meta");
  std::optional<VerifiedManifest> manifest;
  // Any failure to open meta/, not just a missing folder, skips the lookup; open_meta further down
  // then reports an error if the folder still cannot be opened.
  if (meta) manifest = cached_manifest_for(in, *meta, key, pointer);
  if (!manifest) {
    // The announced size narrows the download but cannot widen it: 5000 gives a bound of 5000,
    // while UINT64_MAX gives 33554432.
    const std::uint64_t bound = std::min(pointer.channel.manifest_size, kManifestBound);
    auto documents =
        fetch_manifest_documents(runtime, client, manifest_url(base_url, release_id), bound);
    if (!documents) return std::unexpected(std::move(documents.error()));
    auto verified = zav_release::verify_manifest(key, documents->first, documents->second);
    if (!verified) return std::unexpected(map_release_error(std::move(verified.error())));
    // Checked before anything is written, so a manifest for another platform or one too long for
    // this root does not reach the cache.
    if (auto fits = check_against_pointer(root, *verified, pointer); !fits) {
      return std::unexpected(std::move(fits.error()));
    }
    if (!meta) {
      auto made = open_meta(in);
      if (!made) return std::unexpected(std::move(made.error()));
      meta = std::move(*made);
    }
    if (auto cached = write_manifest_cache(*meta, release_id, documents->first, documents->second);
        !cached) {
      return std::unexpected(std::move(cached.error()));
    }
    manifest = std::move(*verified);
  }
  // This is the check a cached copy has not had yet; a freshly fetched manifest passes the same
  // test a second time.
  if (auto fits = check_against_pointer(root, *manifest, pointer); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  fault_point("manifest");
  return std::move(*manifest);
}

// With no pointer at hand, the recorded hash and the release id take its place. A usable copy is
// returned without a request to the host.
std::expected<VerifiedManifest, CoreError> recover_cached_manifest(
    Runtime& runtime, const HttpClient& client, const RootFs& in, std::string_view base_url,
    const zav_release::TrustedKey& key, std::string_view release_id,
    std::string_view expected_sha256, bool keep_copy) {
  auto cached = load_cached_manifest(in, key, release_id, expected_sha256);
  if (cached) return cached;
  const std::string id(release_id);
  // The log lies in the root too, so a run that must leave the root unchanged writes no line.
  if (keep_copy) {
    append_log_line(in, "cached manifest of " + id +
                            " is unusable, fetching it again: " + cached.error().message);
  }
  auto documents =
      fetch_manifest_documents(runtime, client, manifest_url(base_url, release_id), kManifestBound);
  if (!documents) return std::unexpected(std::move(documents.error()));
  auto verified = zav_release::verify_manifest(key, documents->first, documents->second);
  if (!verified) return std::unexpected(map_release_error(std::move(verified.error())));
  // The state recorded this manifest's hash when the release was accepted
  // from its pointer: the copy fetched now must be that very document.
  if (verified->sha256 != expected_sha256) {
    return std::unexpected(core_error(
        ErrorClass::kVerification,
        "the release host's manifest of " + id + " does not have the SHA-256 recorded in state"));
  }
  if (verified->manifest.release_id != release_id) {
    return std::unexpected(
        core_error(ErrorClass::kVerification,
                   "the release host's manifest of " + id + " names another release"));
  }
  if (auto fits = check_path_length(in.root(), release_id, verified->manifest.files); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  // Returning before open_meta matters, as that call would create meta/ when it is missing.
  if (!keep_copy) return std::move(*verified);
  auto meta = open_meta(in);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (auto written = write_manifest_cache(*meta, release_id, documents->first, documents->second);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::move(*verified);
}

// Expects documents the caller has already accepted, since nothing is verified here. A failure on
// the first file does not keep the second from being tried.
void cache_channel(const RootFs& in, std::string_view document, std::string_view signature) {
  auto meta = open_meta(in);
  if (!meta) return;
  for (auto [name, bytes] :
       {std::pair{"_channel.json", document}, std::pair{"_channel.json.minisig", signature}}) {
    const fs::path target = meta->root() / name;
    // `+=` extends the file name where `/` would add a folder level, giving _channel.json.tmp and
    // _channel.json.minisig.tmp, two names that cannot collide.
    fs::path temp = target;
    temp += ".tmp";
    (void)write_file_atomic(*meta, temp, target, bytes, std::nullopt);
  }
}

std::expected<VerifiedManifest, CoreError> load_cached_manifest(const RootFs& in,
                                                                const zav_release::TrustedKey& key,
                                                                std::string_view release_id,
                                                                std::string_view expected_sha256) {
  // Opened without creating, so that a pure read leaves the root alone; a missing meta/ is
  // reported in the same form as a missing manifest file.
  auto meta = in.open_sub(in.root() / "meta");
  if (!meta) {
    return std::unexpected(core_error(
        ErrorClass::kVerification, "meta/" + std::string(release_id) + "/" +
                                       std::string(kManifestFile) + ": " + meta.error().display()));
  }
  return load_cached_manifest_in(*meta, key, release_id, expected_sha256);
}

// Works on lengths alone and touches no file. The 10 is the length of "\versions\": a root of 160
// units with release "r1" gives a folder of 160 + 10 + 2 = 172, and a longest file path of 40
// makes the full path 172 + 1 + 40 = 213, which passes the three limits.
std::expected<void, CoreError> check_path_length(const fs::path& root, std::string_view release_id,
                                                 std::span<const zav_release::FileEntry> files) {
  // <root>\versions\<release id>
  const std::size_t folder = utf16_length(root.string()) + 10 + release_id.size();
  // Stays 0 for an empty list, so the folder itself is still measured. File paths count in bytes,
  // which equals UTF-16 units for ASCII names.
  std::size_t longest = 0;
  for (const auto& file : files) longest = std::max(longest, file.path.size());
  const std::size_t full = folder + 1 + longest;
  const std::string id(release_id);
  auto too_long = [&](const std::string& detail) {
    return std::unexpected(core_error(
        ErrorClass::kUnsupported, "install root is too long for release " + id + ": " + detail));
  };
  if (full > kMaxPath) {
    return too_long(std::to_string(full) + " characters exceed MAX_PATH (259)");
  }
  if (folder > kMaxGameFolder) {
    return too_long("the game folder would be " + std::to_string(folder) +
                    " characters, the game supports at most " + std::to_string(kMaxGameFolder));
  }
  // One more character than the full path must fit: 254 gives 255 and passes, 255 gives 256 and is
  // refused although MAX_PATH allows it.
  if (full + 1 > kGameBufferChars) {
    return too_long("the game would build " + std::to_string(full + 1) +
                    "-character paths, at most " + std::to_string(kGameBufferChars) +
                    " fit its buffers");
  }
  return {};
}

}  // namespace zav_launcher
