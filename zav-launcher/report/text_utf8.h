#pragma once
// Small text helpers of crash reporting: lossy UTF-8 decoding and the
// 1024-byte cut that every free text of an event passes.

#include <cstddef>
#include <string>
#include <string_view>

#include "zav-release/utf8.h"

namespace zav_launcher {

inline constexpr std::size_t kReportTextLimit = 1024;

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
using zav_release::decode_utf8_lossy;

// A copy cut to at most 1024 bytes, never inside a multi-byte character.
std::string truncate_text(std::string_view text);

}  // namespace zav_launcher
