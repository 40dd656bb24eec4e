#pragma once
// The game client's crash texts and its log, turned into data. Everything here
// is lenient: an unknown line is a note, a number that does not read leaves
// its field absent, an unreadable file gives nothing.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/report/crash_item.h"
#include "zav-launcher/report/stack_frame.h"

namespace zav_launcher {

inline constexpr std::uint64_t kCrashTextLimit = 65536;
inline constexpr std::uint64_t kLogTailBytes = 16384;
inline constexpr std::size_t kLogTailLines = 50;
inline constexpr std::size_t kMaxFrames = 64;

struct CrashText {
  std::optional<std::int64_t> account_id;
  std::optional<std::int64_t> character_id;
  std::optional<std::string> account_name;
  std::optional<std::string> character_name;
  std::optional<std::string> server;
  std::vector<std::string> notes;
  std::vector<StackFrame> frames;
  std::optional<std::string> exception_word;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  std::optional<std::string> thread;
  std::optional<std::string> code;
  std::optional<std::string> module;
  std::optional<std::string> offset;
  std::optional<std::string> access;
  std::optional<std::string> what;
  std::optional<std::uint32_t> pid;
  std::map<std::string, std::string> headers;
};

// Parses one decoded crash text. Never fails.
CrashText parse_crash_text(std::string_view text);

// "482 Mira Vell" -> 482 and "Mira Vell"; "Mira" -> no id and "Mira".
std::pair<std::optional<std::int64_t>, std::optional<std::string>> parse_id_and_name(
    std::string_view value);

// The frames of a launcher thread's backtrace text ("<n>: <function>" lines,
// each followed by "at <path>:<line>:<column>" lines). May be empty.
std::vector<StackFrame> parse_launcher_backtrace(std::string_view text);

// Reads (at most 64 KiB, links not followed), decodes and parses a crash text.
std::optional<CrashText> read_crash_text_file(const std::filesystem::path& path);

struct NoText {
  friend bool operator==(NoText, NoText) = default;
};
struct OtherProcess {
  friend bool operator==(OtherProcess, OtherProcess) = default;
};
using MatchingText = std::variant<NoText, OtherProcess, std::string>;

// The item's crash text as bytes when it names the item's process (or neither
// names one).
MatchingText matching_crash_text(const CrashItem& item);

// The last lines (at most 50 of the last 16 KiB) of userdata/Log.txt in the
// installation root, oldest first, each scrubbed. Reached from the root's
// handle without following a link at any level. Empty when unreadable.
std::vector<std::string> read_log_tail(const RootFs& in);

}  // namespace zav_launcher
