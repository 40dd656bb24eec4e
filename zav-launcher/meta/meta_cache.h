#pragma once
// The signed release documents of an installation: fetched from the release
// host within fixed bounds, verified, and kept in the root's meta/ folder so
// that every later command reads the manifest of a retained release locally.
//
//   meta/_channel.json(.minisig)                   the last accepted pointer
//   meta/<release id>/manifest.json(.minisig)      each retained release's manifest

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/core/runtime.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/net/fetch.h"
#include "zav-launcher/net/http_client.h"
#include "zav-release/documents.h"
#include "zav-release/minisign.h"
#include "zav-release/records.h"

namespace zav_launcher {

inline constexpr std::uint64_t kChannelDocumentBound = 4096;
inline constexpr std::uint64_t kSignatureBound = 2048;
inline constexpr std::uint64_t kManifestBound = 33554432;

// "{base_url}channels/{channel}.json" and "{base_url}releases/{id}/manifest.json";
// base_url ends with "/". A signature's URL is its document's plus ".minisig".
std::string channel_url(std::string_view base_url, std::string_view channel);
std::string manifest_url(std::string_view base_url, std::string_view release_id);

// How the channel pointer is fetched: the transfer's retry policy, a stop
// token that abandons the fetch, and the pause before the one second attempt.
struct PointerFetch {
  RetryPolicy retry{};
  std::stop_token stop{};
  std::chrono::milliseconds pause{std::chrono::seconds(2)};
};

// The channel pointer with its exact document and signature bytes.
struct FetchedPointer {
  zav_release::VerifiedChannel verified;
  std::string document;
  std::string signature;
};

// Fetches "{base_url}channels/{channel}.json" and its signature at once on the
// runtime (both run to their end; a failed document is reported before a
// failed signature) and verifies them with `key`. A refusal of class
// verification is fetched and checked once more after the pause: a host in
// the middle of publishing replaces the document and its signature one after
// the other. Every other refusal, and a second one, is returned.
std::expected<FetchedPointer, CoreError> fetch_channel_pointer(
    Runtime& runtime, const HttpClient& client, std::string_view base_url, std::string_view channel,
    const zav_release::TrustedKey& key, const PointerFetch& how = {});

// The manifest (within `bound`) and then, only when that succeeded, its
// signature; the first error.
std::expected<std::pair<std::string, std::string>, CoreError> fetch_manifest_documents(
    Runtime& runtime, const HttpClient& client, std::string_view manifest_url, std::uint64_t bound);

// The verified manifest that the pointer names, from meta/ when a copy with the
// pointer's SHA-256 is there, else from the release host (then cached). Checks
// it against the pointer (launcher revision 3) and the root's path limits.
std::expected<zav_release::VerifiedManifest, CoreError> fetch_manifest(
    Runtime& runtime, const HttpClient& client, const RootFs& in, std::string_view base_url,
    const zav_release::TrustedKey& key, const zav_release::VerifiedChannel& pointer);

// Keeps the accepted pointer and its signature in meta/ for status. Best effort:
// a failure only loses the cached copy.
void cache_channel(const RootFs& in, std::string_view document, std::string_view signature);

// The cached manifest of a retained release, verified with the installation's
// key, with the SHA-256 recorded in state and naming that release.
std::expected<zav_release::VerifiedManifest, CoreError> load_cached_manifest(
    const RootFs& in, const zav_release::TrustedKey& key, std::string_view release_id,
    std::string_view expected_sha256);

// The cached manifest of a retained release as load_cached_manifest gives it;
// when the copy is missing, unreadable or not the recorded one, the manifest
// is fetched from the release host again, verified, required to have the
// SHA-256 recorded in state, and cached anew (with its log line) unless
// `keep_copy` is false: a run that changes nothing in the root only reads.
std::expected<zav_release::VerifiedManifest, CoreError> recover_cached_manifest(
    Runtime& runtime, const HttpClient& client, const RootFs& in, std::string_view base_url,
    const zav_release::TrustedKey& key, std::string_view release_id,
    std::string_view expected_sha256, bool keep_copy = true);

// Whether every file of the release fits the game's Windows path limits once
// placed under <root>\versions\<release id>; class unsupported when not.
std::expected<void, CoreError> check_path_length(const std::filesystem::path& root,
                                                 std::string_view release_id,
                                                 std::span<const zav_release::FileEntry> files);

}  // namespace zav_launcher
