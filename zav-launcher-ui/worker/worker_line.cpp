/*
 * Classifies single lines of worker output and settles what a finished run amounts to.
 * parse_worker_line tests the length, then the prefix, then the word after it, and passes the
 * remainder to the phase or the result parser. Progress fields that do not parse are dropped one
 * by one, whereas a malformed result makes the whole line an error. Once the process has ended,
 * missing_worker_result accepts a result object only if it agrees with the exit code and the
 * requested action.
 */
#include "zav-launcher-ui/worker/worker_line.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "zav-launcher/core/unicode_text.h"
#include "zav-portable/ascii.h"
#include "zav-portable/text.h"
#include "zav-portable/text_cursor.h"

namespace zav_launcher_ui {

namespace {

using namespace worker_lines;

constexpr std::string_view kPrefix = "zav-launcher: ";
constexpr std::string_view kPhases[] = {"plan", "copy", "check", "launch", "download"};

// Allows at most 80 characters, each an ASCII letter, digit, "-", "." or "_". Empty text passes.
bool is_release_text(std::string_view value) {
  if (value.size() > 80) return false;
  for (char c : value) {
    const bool ok = zav_portable::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Accepts a finite, non-negative number that fills the whole text: "+1.5" gives 1.5, while "1.5x",
// "-2" and "inf" give nothing.
std::optional<double> parse_rate(std::string_view text) {
  // from_chars takes no "+", the usual text form does.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // With its "+" removed, "+-0" would otherwise be read as a valid zero, so a second sign is
    // refused here.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  // Negative zero passes the test for values below 0, so it is turned into plain zero here.
  return value == 0 ? 0.0 : value;
}

// The text starts right after "phase=", so its first piece is the phase name. For example, "copy
// bytes=5/10 pid=x" becomes phase "copy", bytes 5 and total_bytes 10; the unparsable pid is left
// out and the line still counts.
ParsedWorkerLine parse_phase_line(std::string_view rest) {
  const std::vector<std::string> pieces = zav_launcher::split_unicode_whitespace(rest);
  if (pieces.empty()) return NotProtocol{};
  bool known = false;
  for (std::string_view phase : kPhases) known = known || pieces.front() == phase;
  if (!known) return NotProtocol{};

  nlohmann::json record = nlohmann::json::object();
  record["phase"] = pieces.front();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    // Splits at the first "=", so a value may itself contain that character.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(piece.substr(0, eq));
    const std::string_view value = piece.substr(eq + 1);
    if (key == "pid" || key == "reuse_files" || key == "reuse_bytes" || key == "download_files" ||
        key == "download_bytes") {
      if (auto number = zav_portable::parse_decimal(value)) record[key] = *number;
    } else if (key == "bytes" || key == "files") {
      // "done/total"
      zav_portable::TextCursor cursor(value);
      const auto done = cursor.decimal();
      if (!done || !cursor.skip('/')) continue;
      const auto total = cursor.decimal();
      if (!total || !cursor.at_end()) continue;
      // Both numbers are stored only after the whole "done/total" text has parsed, so a count
      // never appears without its total.
      record[key] = *done;
      record["total_" + key] = *total;
    } else if (key == "release") {
      if (is_release_text(value)) record["release"] = std::string(value);
    } else if (key == "rate_mib_s") {
      if (auto rate = parse_rate(value)) record["rate_mib_s"] = *rate;
    }
  }
  return ProgressRecord{std::move(record)};
}

// The parser's exceptions end here and become a LineError. A trailing line feed does no harm,
// since JSON treats it as whitespace.
ParsedWorkerLine parse_result_line(std::string_view json_text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(json_text.begin(), json_text.end());
  } catch (const nlohmann::json::exception& e) {
    return LineError{std::string("invalid worker result: ") + e.what()};
  }
  // check_worker_result looks up keys by name, so arrays, strings and bare numbers are turned away
  // here.
  if (!value.is_object()) return LineError{"worker result is not an object"};
  return ResultObject{std::move(value)};
}

}  // namespace

ParsedWorkerLine parse_worker_line(std::string_view line) {
  // The length is tested before the prefix, so an overlong line is an error even if it is not
  // protocol output. Exactly 131072 bytes still passes.
  if (line.size() > kWorkerLineMax) return LineError{kLineTooLong};
  if (line.size() < kPrefix.size() || line.substr(0, kPrefix.size()) != kPrefix) {
    return NotProtocol{};
  }
  const std::string_view rest = line.substr(kPrefix.size());
  // The lengths are the 14 characters of the prefix plus the marker: 14 + 7 = 21 for "result " and
  // 14 + 6 = 20 for "phase=". A line ending right after "result " therefore reaches the JSON
  // parser and becomes an error, not ignored output.
  if (line.size() >= 21 && rest.substr(0, 7) == "result ") return parse_result_line(rest.substr(7));
  if (line.size() >= 20 && rest.substr(0, 6) == "phase=") return parse_phase_line(rest.substr(6));
  return NotProtocol{};
}

std::optional<std::string> check_worker_result(Action action, std::int32_t exit_code,
                                               const nlohmann::json& result) {
  const auto exit = result.find("exit");
  const auto command = result.find("command");
  bool exit_matches = false;
  if (exit != result.end()) {
    // Unsigned must be tested first, because is_number_integer is also true for unsigned values.
    // Read as signed, 18446744073709551615 would become -1 and match an exit code of -1.
    if (exit->is_number_unsigned()) {
      exit_matches =
          exit_code >= 0 && exit->get<std::uint64_t>() == static_cast<std::uint64_t>(exit_code);
    } else if (exit->is_number_integer()) {
      exit_matches = exit->get<std::int64_t>() == exit_code;
    }
  }
  // The type is tested before get_ref, which throws when the value is not a string.
  const bool command_matches = command != result.end() && command->is_string() &&
                               command->get_ref<const std::string&>() == action_name(action);
  if (exit_matches && command_matches) return std::nullopt;
  return std::string(kResultMismatch);
}

// The causes are tried in a fixed order: an output error, a failed wait, no result, then a
// mismatch. The earliest one found is the one reported.
std::expected<SettledRun, std::string> missing_worker_result(
    Action action, const user_events::WorkerOutcome& outcome,
    const std::optional<nlohmann::json>& result, const std::optional<std::string>& output_error) {
  if (output_error) return std::unexpected(*output_error);
  if (const auto* wait_error = std::get_if<std::string>(&outcome)) {
    return std::unexpected(*wait_error);
  }
  if (!result) return std::unexpected(std::string(kNoResult));
  // The wait error has been handled above, so the variant holds the exit code here. The cast turns
  // 4294967295 into -1, the signed form that check_worker_result compares.
  const auto exit_code = static_cast<std::int32_t>(std::get<std::uint32_t>(outcome));
  if (auto mismatch = check_worker_result(action, exit_code, *result)) {
    return std::unexpected(*mismatch);
  }
  // A nonzero exit code also settles the run; success here means that the result and the process
  // agree.
  return SettledRun{exit_code, *result};
}

}  // namespace zav_launcher_ui
