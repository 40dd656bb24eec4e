/*
 * Reloads a release's stored manifest and detached signature from disk, and returns the parsed
 * manifest only once signature, digest and release name have passed in that order, the first
 * failure ending the load.
 */
#include "zav-launcher/update/cached_manifest.h"

#include <string>

#include "zav-launcher/state/capped_read.h"
#include "zav-release/documents.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

// The error text is built from release_id, not from folder, so both must mean the same release:
// "r1" with "manifest.json" reports "meta/r1/manifest.json: " and the read error.
std::expected<std::string, CoreError> read_meta_file(const fs::path& folder,
                                                     std::string_view release_id,
                                                     std::string_view name, std::uint64_t cap) {
  auto bytes = read_file_capped(folder / name, cap);
  if (!bytes) {
    return std::unexpected(core_error(ErrorClass::kVerification,
                                      "meta/" + std::string(release_id) + "/" + std::string(name) +
                                          ": " + bytes.error().display()));
  }
  return std::move(*bytes);
}

}  // namespace

std::expected<zav_release::Manifest, CoreError> load_retained_manifest(
    const fs::path& root, const zav_release::TrustedKey& trusted_key, std::string_view release_id,
    std::string_view manifest_sha256) {
  const fs::path folder = root / "meta" / std::string(release_id);
  auto document = read_meta_file(folder, release_id, "manifest.json", zav_release::MAX_MANIFEST_BYTES);
  if (!document) return std::unexpected(std::move(document.error()));
  auto signature = read_meta_file(folder, release_id, "manifest.json.minisig",
                                  zav_release::MAX_SIGNATURE_BYTES);
  if (!signature) return std::unexpected(std::move(signature.error()));
  auto verified = zav_release::verify_manifest(trusted_key, *document, *signature);
  if (!verified) {
    return std::unexpected(core_error(ErrorClass::kVerification, verified.error().display()));
  }
  // A good signature alone would also admit a different manifest signed with the same key; the
  // digest pins the one recorded. The comparison is exact, so both digests need the same text
  // form.
  if (verified->sha256 != manifest_sha256) {
    return std::unexpected(core_error(ErrorClass::kVerification,
                                      "meta/" + std::string(release_id) +
                                          "/manifest.json does not have the SHA-256 recorded in state"));
  }
  if (verified->manifest.release_id != release_id) {
    return std::unexpected(core_error(ErrorClass::kVerification,
                                      "meta/" + std::string(release_id) + " names another release"));
  }
  // A member of a local is not moved implicitly on return; without std::move the manifest would be
  // copied.
  return std::move(verified->manifest);
}

}  // namespace zav_launcher
