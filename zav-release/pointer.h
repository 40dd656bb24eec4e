#pragma once
// The launcher's pointer policy: a verified channel pointer is taken only for
// the followed channel, within its lifetime, and never behind (or beside) the
// last pointer accepted; the manifest fetched for it must be the very one it
// names, for this platform and launcher revision.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "zav-release/documents.h"
#include "zav-release/release_error.h"

namespace zav_release {

inline constexpr std::uint64_t MAX_POINTER_LIFETIME_SECS = 2678400;  // 31 days
inline constexpr std::uint64_t POINTER_CLOCK_SKEW_SECS = 300;
inline constexpr std::uint64_t MAX_POINTER_LEAD_SECS = 34214400;  // 396 days
inline constexpr std::string_view LAUNCHER_PLATFORM = "windows-x86_64";
inline constexpr std::uint32_t LAUNCHER_REVISION = 3;

// The last pointer the caller accepted: its seq and the SHA-256 hash text of
// its document bytes. The caller owns the text.
struct AcceptedPointer {
  std::uint64_t seq = 0;
  std::string_view sha256;
};

enum class PointerAcceptance {
  New,   // no record, or a higher seq
  Same,  // the pointer already accepted: same seq, same bytes
};

// `now` is whole seconds since the Unix epoch.
std::expected<PointerAcceptance, ReleaseError> accept_pointer(
    const VerifiedChannel& pointer, std::string_view followed_channel, std::uint64_t now,
    std::optional<AcceptedPointer> accepted);

std::expected<void, ReleaseError> check_manifest_against_pointer(const VerifiedManifest& manifest,
                                                                 const VerifiedChannel& pointer,
                                                                 std::uint32_t launcher_revision);

}  // namespace zav_release
