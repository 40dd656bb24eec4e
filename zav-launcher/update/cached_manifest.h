#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "zav-launcher/cli/core_error.h"
#include "zav-release/minisign.h"
#include "zav-release/records.h"

namespace zav_launcher {

// The manifest a retained release was installed from, as kept under
// meta/<id>/: verified with the trusted key, with the SHA-256 that the state
// recorded and naming that release. Failures are class verification.
std::expected<zav_release::Manifest, CoreError> load_retained_manifest(
    const std::filesystem::path& root, const zav_release::TrustedKey& trusted_key,
    std::string_view release_id, std::string_view manifest_sha256);

}  // namespace zav_launcher
