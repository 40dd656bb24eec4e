/*
 * Turns the client's crash text, a launcher backtrace and the end of the game log into fields and
 * lines for a report. Crash text is cut into lines that go one at a time through a parser, which
 * sorts them into stack frames, headers, named fields and free notes. Free text is scrubbed on its
 * way into the result, while function names are only shortened. The functions that read files cap
 * the size and decode to UTF-8 before parsing, and the parsers work on views into that text, which
 * must outlive them.
 */
#include "zav-launcher/report/crash_text.h"

#include <algorithm>
#include <array>
#include <span>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/file_seek.h"
#include "zav-launcher/core/unicode_text.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/text_utf8.h"
#include "zav-portable/ascii.h"
#include "zav-portable/text.h"
#include "zav-portable/text_cursor.h"

namespace zav_launcher {
namespace {

// Lines cut at line feeds, a carriage return before the feed removed; a final
// line feed adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into the text, not copies. "a\r\n\nb\n" gives "a", "" and "b": inner empty
  // lines are kept, and a carriage return with no line feed after it stays.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  const auto value = zav_portable::parse_decimal(text, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  zav_portable::TextCursor cursor(text);
  const auto value = cursor.signed_decimal();
  // The whole text must be the number, so "12abc" is no id rather than 12.
  if (!value || !cursor.at_end()) return std::nullopt;
  return value;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A client stack line ("#3 client!Render::Frame+0x1f4 [D:\src\render.src:812]").
std::optional<StackFrame> parse_frame_line(std::string_view line) {
  if (!starts_with(line, "#")) return std::nullopt;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || !zav_portable::all_ascii_digits(line.substr(1, space - 1)))
    return std::nullopt;
  std::string_view rest = line.substr(space + 1);

  StackFrame frame;
  std::string_view symbol_part = rest;
  if (rest.ends_with(']')) {
    const std::string_view body = rest.substr(0, rest.size() - 1);
    const std::size_t open = body.rfind(" [");
    if (open != std::string_view::npos) {
      symbol_part = body.substr(0, open);
      std::string_view location = body.substr(open + 2);
      std::string_view file = location;
      const std::size_t colon = location.rfind(':');
      if (colon != std::string_view::npos) {
        if (auto number = parse_u32(location.substr(colon + 1))) {
          frame.line = number;
          file = location.substr(0, colon);
        }
      }
      frame.file = truncate_text(scrub_user_paths(file));
    }
  }
  // The last "+0x" counts, as the offset ends the symbol part. A line without one is no frame,
  // which also ends the stack in the parser.
  const std::size_t plus = symbol_part.rfind("+0x");
  if (plus == std::string_view::npos) return std::nullopt;
  // The symbol stays as the client wrote it: a function's name is what
  // groups a crash, and a class named for a token or password is no secret.
  // A module may be a path on a player's drive: only its user name goes.
  frame.offset = truncate_text("0x" + std::string(symbol_part.substr(plus + 3)));
  const std::string_view symbol = symbol_part.substr(0, plus);
  // Without a "!" the whole symbol is the module and the function stays unset: "client+0x10" is
  // module "client".
  const std::size_t bang = symbol.find('!');
  const std::string_view module = symbol.substr(0, bang);
  frame.in_app = zav_portable::ascii_equal_ignoring_case(module, "client");
  frame.module = truncate_text(scrub_user_paths(module));
  if (bang != std::string_view::npos) frame.function = truncate_text(symbol.substr(bang + 1));
  return frame;
}

struct Header {
  std::string_view prefix;
  std::string_view key;
};
// Keep the array size equal to the number of rows. A spare row would have an empty prefix, which
// matches every line, so lines outside the stack would all end there as a header. No prefix begins
// another, so the order of rows is free.
constexpr std::array<Header, 10> kHeaders = {{
    {"Zone: ", "zone"},
    {"Position: ", "position"},
    {"Client build: ", "client_build"},
    {"Uptime: ", "uptime"},
    {"OS: ", "os"},
    {"CPU: ", "cpu"},
    {"RAM: ", "ram"},
    {"GPU: ", "gpu"},
    {"Display: ", "display"},
    {"Settings: ", "settings"},
}};

// Holds the state of one text. run() moves the result out, so a parser serves one text only;
// parse_crash_text makes a new one each time.
class CrashTextParser {
 public:
  CrashText run(std::string_view text) {
    for (std::string_view line : split_lines(text)) take(line);
    // The notes are scrubbed together: a value on the line after its key and
    // a private block over several lines go too.
    const std::vector<std::string_view> notes(raw_notes_.begin(), raw_notes_.end());
    if (!notes.empty()) out_.notes = scrub_report_lines(notes);
    return std::move(out_);
  }

 private:
  void take(std::string_view line) {
    if (in_stack_) {
      if (auto frame = parse_frame_line(trim_unicode_start(line))) {
        // Frames past the limit are still consumed here, so they do not spill into the notes.
        if (out_.frames.size() < kMaxFrames) out_.frames.push_back(std::move(*frame));
        return;
      }
    }
    // The first line that is no frame, even a blank one, closes the stack and is then sorted like
    // any other line. Later "#" lines become notes unless a new "Stack (thread" line comes first.
    in_stack_ = false;
    for (const Header& header : kHeaders) {
      if (starts_with(line, header.prefix)) {
        out_.headers[std::string(header.key)] =
            scrub_report_text(trim_unicode(line.substr(header.prefix.size())));
        return;
      }
    }
    if (recognised(line)) return;
    if (trim_unicode(line).empty()) return;
    // Only the first " what=" is taken as the field, but its line goes to the notes as well.
    const std::size_t what = line.find(" what=");
    if (what != std::string_view::npos && !out_.what)
      out_.what = scrub_report_text(line.substr(what + 6));
    raw_notes_.emplace_back(line);
  }

  // The lines of a known kind other than headers; false for anything else.
  bool recognised(std::string_view line) {
    std::string_view rest;
    if (prefixed(line, "Exception ", rest)) {
      const auto words = split_unicode_whitespace(rest);
      out_.exception_word =
          words.empty() ? std::nullopt : std::optional(scrub_report_text(words.front()));
      // "Exception E1 raised, process 4242" gives the word "E1" and pid 4242. matching_crash_text
      // relies on this pid to tell whether the text belongs to a crash.
      const std::size_t process = rest.rfind(", process ");
      out_.pid = process == std::string_view::npos
                     ? std::nullopt
                     : parse_u32(trim_unicode(rest.substr(process + 10)));
    } else if (prefixed(line, "Reason: ", rest)) {
      out_.reason = scrub_report_text(rest);
    } else if (prefixed(line, "Detail: ", rest)) {
      out_.detail = scrub_report_text(rest);
    } else if (prefixed(line, "Time: ", rest)) {
      const std::size_t thread = rest.rfind(" thread=");
      out_.thread = thread == std::string_view::npos
                        ? std::nullopt
                        : std::optional(scrub_report_text(trim_unicode(rest.substr(thread + 8))));
    } else if (prefixed(line, "Code: ", rest)) {
      // "Code: E1 at client+0x1f4" gives code "E1", module "client" and offset "0x1f4". With no
      // "+0x" after " at ", only the code is set.
      const std::size_t at = rest.find(" at ");
      if (at == std::string_view::npos) return true;
      out_.code = scrub_report_text(rest.substr(0, at));
      const std::string_view place = rest.substr(at + 4);
      const std::size_t plus = place.rfind("+0x");
      if (plus != std::string_view::npos) {
        out_.module = scrub_report_text(place.substr(0, plus));
        out_.offset = scrub_report_text("0x" + std::string(trim_unicode(place.substr(plus + 3))));
      }
    } else if (prefixed(line, "Access: ", rest)) {
      out_.access = scrub_report_text(rest);
    } else if (prefixed(line, "Account: ", rest)) {
      std::tie(out_.account_id, out_.account_name) = parse_id_and_name(rest);
    } else if (prefixed(line, "Character: ", rest)) {
      std::tie(out_.character_id, out_.character_name) = parse_id_and_name(rest);
    } else if (prefixed(line, "Server: ", rest)) {
      out_.server = non_empty(scrub_report_text(trim_unicode(rest)));
    } else if (prefixed(line, "Stack (thread", rest)) {
      in_stack_ = true;
    } else if (prefixed(line, "Dump: ", rest)) {
      // A value that begins with a drive or a network path is left out altogether; other text is
      // kept up to " path=". "Dump: written path=D:\a.dmp" leaves the note "Dump: written". The
      // size check must come before rest[1] is read.
      const bool names_path = rest.size() >= 3 && (rest[1] == ':' || starts_with(rest, "\\\\"));
      if (!names_path) {
        raw_notes_.push_back("Dump: " + std::string(rest.substr(0, rest.find(" path="))));
      }
    } else {
      return false;
    }
    return true;
  }

  static bool prefixed(std::string_view line, std::string_view prefix, std::string_view& rest) {
    if (!starts_with(line, prefix)) return false;
    rest = line.substr(prefix.size());
    return true;
  }

  CrashText out_;
  // Owned strings, not views, because the "Dump: " note is put together in a temporary.
  std::vector<std::string> raw_notes_;
  bool in_stack_ = false;
};

}  // namespace

CrashText parse_crash_text(std::string_view text) { return CrashTextParser().run(text); }

std::pair<std::optional<std::int64_t>, std::optional<std::string>> parse_id_and_name(
    std::string_view value) {
  // Before scrubbing, "1042 Some Hero" splits into id 1042 and "Some Hero", and "1042" alone has
  // no name. When the first word is no number, the whole value is the name and there is no id.
  value = trim_unicode(value);
  const std::size_t space = value.find(' ');
  const std::string_view token = value.substr(0, space);
  if (auto id = parse_i64(token)) {
    const std::string_view remainder = space == std::string_view::npos
                                           ? std::string_view()
                                           : trim_unicode(value.substr(space + 1));
    return {id, non_empty(scrub_report_text(remainder))};
  }
  return {std::nullopt, non_empty(scrub_report_text(value))};
}

std::vector<StackFrame> parse_launcher_backtrace(std::string_view text) {
  // Two kinds of line matter: "3: name" opens a frame, and "at file:line:column" fills in the last
  // frame of the list. Other lines are passed over.
  std::vector<StackFrame> frames;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim_unicode(raw);
    if (starts_with(line, "at ")) {
      if (frames.empty()) continue;
      const std::string_view location = line.substr(3);
      const std::size_t last = location.rfind(':');
      if (last == std::string_view::npos || last == 0) continue;
      const std::size_t middle = location.rfind(':', last - 1);
      if (middle == std::string_view::npos) continue;
      if (auto number = parse_u32(location.substr(middle + 1, last - middle - 1))) {
        frames.back().file = truncate_text(scrub_user_paths(location.substr(0, middle)));
        frames.back().line = number;
      }
      continue;
    }
    const std::size_t separator = line.find(": ");
    if (separator == std::string_view::npos ||
        !zav_portable::all_ascii_digits(line.substr(0, separator)))
      continue;
    if (frames.size() >= kMaxFrames) continue;
    StackFrame frame;
    const std::string_view function = line.substr(separator + 2);
    frame.function = truncate_text(function);
    frame.module = "zav-launcher";
    frame.offset = "0x0";
    frame.in_app = starts_with(function, "zav_launcher");
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::optional<CrashText> read_crash_text_file(const std::filesystem::path& path) {
  auto bytes = read_file_capped(path, kCrashTextLimit);
  // None means the read failed. An empty file still gives a CrashText, with nothing set.
  if (!bytes) return std::nullopt;
  return parse_crash_text(decode_utf8_lossy(*bytes));
}

MatchingText matching_crash_text(const CrashItem& item) {
  if (!item.text) return NoText{};
  auto bytes = read_file_capped(*item.text, kCrashTextLimit);
  if (!bytes) return NoText{};
  const CrashText text = parse_crash_text(decode_utf8_lossy(*bytes));
  // The bytes returned are the very ones whose pid was checked here, still raw and unscrubbed.
  // Both pids are optional: two missing ones match, while a text without a pid does not match an
  // item that has one.
  if (text.pid != item.pid) return OtherProcess{};
  return std::move(*bytes);
}

std::vector<std::string> read_log_tail(const RootFs& in) {
  auto file = in.open_read(in.root() / "userdata" / "Log.txt");
  if (!file) return {};
  const std::uint64_t length = file->size().value_or(0);
  // If the limit were 1000 bytes, a log of 2500 would be read from 1500 on, and a log of 800 from
  // its start.
  const std::uint64_t start = length > kLogTailBytes ? length - kLogTailBytes : 0;
  if (start > 0 && !zav_launcher_platform::seek_file(*file, start)) return {};
  const auto bytes = file->read_up_to(kLogTailBytes);
  if (!bytes) return {};
  const std::string text = decode_utf8_lossy(*bytes);
  std::vector<std::string_view> lines = split_lines(text);
  // The read began inside the first line.
  if (start > 0 && !lines.empty()) lines.erase(lines.begin());
  // Counted after the cut first line is gone, so that piece takes no place among the kept lines.
  const std::size_t first = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
  std::vector<std::string_view> kept;
  for (std::size_t i = first; i < lines.size(); ++i) kept.push_back(trim_unicode_end(lines[i]));
  // Scrubbed as one list, so a value on the line after its key is caught too.
  return scrub_report_lines(kept);
}

}  // namespace zav_launcher
