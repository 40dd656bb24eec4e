/*
 * Turns the text of a client's phase trace into a small summary of flags and a frame count.
 * Reading yields text with invalid UTF-8 replaced, and parsing folds its complete lines, oldest
 * first, into one Trace. No state is kept between calls: each look starts again from the beginning
 * of the file.
 */
#include "zav-launcher/launch/phase_trace.h"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "zav-launcher-platform/file.h"
#include "zav-launcher/core/unicode_text.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-portable/text.h"

namespace zav_launcher {

namespace {

// Digits only: the sign, if any, is read by the caller.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // With one sign already taken by parse_signed, this refuses a second: "++1" and "-+1" give none.
  if (text.starts_with('+')) return std::nullopt;
  return zav_portable::parse_decimal(text);
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parse_unsigned(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // The negative range reaches one further than the positive: a magnitude of 9223372036854775808
    // is INT64_MIN, returned as a constant because int64_t cannot hold it before negation.
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    return *magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string trace_text(const Trace& trace) {
  std::string text = "Trace { init_ok: ";
  text += bool_text(trace.init_ok);
  text += ", create_ok: ";
  text += bool_text(trace.create_ok);
  text += ", login: ";
  text += bool_text(trace.login);
  text += ", destroy_after_login: ";
  text += bool_text(trace.destroy_after_login);
  text += ", last_frames: ";
  text += std::to_string(trace.last_frames);
  text += " }";
  return text;
}

Trace parse_trace(std::string_view text) {
  Trace trace;
  // An unfinished last line is dropped, since a cut "frames=12" of "frames=120" would still parse.
  const std::size_t end = text.rfind('\n');
  if (end == std::string_view::npos) return trace;
  text = text.substr(0, end + 1);
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // The text still ends in a newline here, so find always succeeds and this stays in range.
    text.remove_prefix(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::vector<std::string> fields = split_unicode_whitespace(line);
    if (fields.size() != 4) continue;
    const std::string_view event = fields[1];
    const auto value = parse_signed(fields[2]);
    if (!value) continue;
    std::string_view frames_field = fields[3];
    if (!frames_field.starts_with("frames=")) continue;
    const auto frames = zav_portable::parse_decimal(frames_field.substr(7));
    if (!frames) continue;

    if (event == "init" && *value != 0) trace.init_ok = true;
    if (event == "create-scene" && *value >= 0) trace.create_ok = true;
    // The destroy test comes before login is set, so a line cannot be both.
    if (event == "destroy" && trace.login) trace.destroy_after_login = true;
    if (event == "present-scene" && *value == 1) trace.login = true;
    // Taken from unknown events too, and overwritten, not maximised: frames=30 then frames=2
    // leaves 2.
    trace.last_frames = *frames;
  }
  return trace;
}

std::string read_trace_text(const RootFs& in, const std::filesystem::path& path) {
  std::string bytes;
  // A failed open or read leaves no bytes, so read_trace then returns a default Trace, not an
  // error.
  if (auto file = in.open_read(path)) {
    if (auto read = file->read_up_to(kTraceReadLimit)) bytes = std::move(*read);
  }
  return name_text(std::filesystem::path(std::move(bytes)));
}

Trace read_trace(const RootFs& in, const std::filesystem::path& path) {
  return parse_trace(read_trace_text(in, path));
}

}  // namespace zav_launcher
