#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "zav-launcher/fsx/root_fs.h"

namespace zav_launcher {

// The most of the trace file read at each look.
inline constexpr std::uint64_t kTraceReadLimit = 1048576;

// What the client's phase trace shows so far.
struct Trace {
  bool init_ok = false;              // "init" with a value other than 0
  bool create_ok = false;            // "create-scene" with a value of 0 or more
  bool login = false;                // "present-scene" with the value 1
  bool destroy_after_login = false;  // "destroy" after the line that set login
  std::uint64_t last_frames = 0;     // frame count of the last usable line
  friend bool operator==(const Trace&, const Trace&) = default;
};

// "Trace { init_ok: true, create_ok: true, login: false, destroy_after_login:
// false, last_frames: 0 }".
std::string trace_text(const Trace& trace);

// Summarises trace text. Only complete lines count; a line is used when it
// has exactly four whitespace-separated fields: anything, the event, a signed
// 64-bit value and "frames=<unsigned 64-bit>".
Trace parse_trace(std::string_view text);

// The first MiB of the file `path` of the root `in` with invalid UTF-8
// replaced; what could be read when the file cannot be opened or read to the
// end (possibly nothing). A link on the way is not followed.
std::string read_trace_text(const RootFs& in, const std::filesystem::path& path);

Trace read_trace(const RootFs& in, const std::filesystem::path& path);

}  // namespace zav_launcher
