#pragma once
// The two signed release documents checked whole: signature, format gate,
// strict read, trusted comment, field rules and canonical bytes, in that
// order. Neither check reads files, the clock or any state.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zav-release/minisign.h"
#include "zav-release/records.h"
#include "zav-release/release_error.h"

namespace zav_release {

inline constexpr std::uint64_t MAX_CHANNEL_BYTES = 4096;
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 33554432;
inline constexpr std::uint64_t MAX_MANIFEST_FILES = 200000;
inline constexpr std::uint64_t MAX_FILE_BYTES = 4294967296;
inline constexpr std::uint64_t MAX_TOTAL_BYTES = 68719476736;
// Sequence numbers stay exact in a double: 1 to 2^53 - 1.
inline constexpr std::uint64_t MAX_SEQ = 9007199254740991;

// A channel pointer that passed verify_channel, with the SHA-256 (hash text)
// and length of the exact bytes checked.
struct VerifiedChannel {
  Channel channel;
  std::string sha256;
  std::uint64_t size = 0;
};

// A manifest that passed verify_manifest, with the SHA-256 (hash text) and
// length of the exact bytes checked.
struct VerifiedManifest {
  Manifest manifest;
  std::string sha256;
  std::uint64_t size = 0;
};

std::expected<VerifiedChannel, ReleaseError> verify_channel(const TrustedKey& key,
                                                            std::string_view document,
                                                            std::string_view signature);

std::expected<VerifiedManifest, ReleaseError> verify_manifest(const TrustedKey& key,
                                                              std::string_view document,
                                                              std::string_view signature);

}  // namespace zav_release
