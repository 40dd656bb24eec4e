#pragma once
// All evidence of one client crash or hang: the unit that is reported.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zav_launcher {

enum class CrashKind : std::uint8_t { kCrash, kWer, kHang };

// "crash", "wer" or "hang".
constexpr std::string_view crash_kind_name(CrashKind kind) {
  switch (kind) {
    case CrashKind::kCrash:
      return "crash";
    case CrashKind::kWer:
      return "wer";
    case CrashKind::kHang:
      return "hang";
  }
  return "crash";
}

struct CrashItem {
  std::vector<std::filesystem::path> extra_dumps;
  std::optional<std::filesystem::path>
      text;  // the client's last-crash.txt, when it is this crash's
  std::optional<std::filesystem::path> dump;  // the primary dump
  std::optional<std::uint32_t> pid;
  std::chrono::system_clock::time_point first_modified{};
  std::chrono::system_clock::time_point last_modified{};
  CrashKind kind = CrashKind::kCrash;
};

}  // namespace zav_launcher
