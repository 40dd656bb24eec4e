#pragma once
// Release paths: the rule that lets any accepted path be created on Windows
// exactly as written, without leaving the release folder; the check that no
// two paths of a manifest name the same file on a case-insensitive volume;
// and the name rules of channels, release ids, platforms and hash texts.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zav-release/records.h"
#include "zav-release/release_error.h"

namespace zav_release {

inline constexpr std::size_t MAX_RELEASE_PATH_BYTES = 160;
inline constexpr std::size_t MAX_RELEASE_PATH_SEGMENTS = 8;
inline constexpr std::size_t MAX_RELEASE_SEGMENT_BYTES = 100;

// Success, or `Path` naming the first rule the path breaks.
std::expected<void, ReleaseError> validate_release_path(std::string_view path);

// Success, or `CaseCollision` for two paths (in manifest order) that would
// name the same file or folder when letter case is ignored.
std::expected<void, ReleaseError> check_case_folding(std::span<const FileEntry> files);

// ^[a-z][a-z0-9-]{0,15}$
bool is_channel_name(std::string_view name);
// 1 to 24 of a-z 0-9 . _ -, starting and ending with a letter or digit.
bool is_release_id(std::string_view id);
// Why a launcher cannot install a release under this id, or none: the release
// id rule, then the release path rule, which the id meets again as the name
// of the release's folder ("con" passes the first, not the second).
std::optional<std::string> release_id_fault(std::string_view id);
// ^[a-z0-9_-]{1,32}$
bool is_platform_name(std::string_view platform);
// 64 lowercase hexadecimal digits.
bool is_hash_text(std::string_view text);

}  // namespace zav_release
