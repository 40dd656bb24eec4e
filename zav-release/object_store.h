#pragma once
// Content addresses of release objects and the hash text every SHA-256 in
// the system is written in.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zav-release/records.h"

namespace zav_release {

// "objects/sha256/<first two characters>/<hash text>", relative to the
// release host's base URL. The text is not checked: callers pass hashes
// from verified manifests.
std::string object_path(std::string_view hash_text);

// Two lowercase hexadecimal digits per byte, high half first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// SHA-256 of bytes held in memory, as hash text.
std::string sha256_hex(std::string_view bytes);

// Whether the manifest lists "protected-assets.idx" at the top of the
// release, letter case ignored (ASCII only).
bool lists_protected_assets_index(const Manifest& manifest);

}  // namespace zav_release
