// Fuzzes the report scrubber through both entries, a report text and a log's
// lines: it never fails, its output is valid UTF-8 of at most 1024 bytes a
// text or line, and scrubbing what it gave changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/report/scrub/scrub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = zav_launcher::scrub_report_text(text);
  if (once.size() > 1024) __builtin_trap();
  if (!zav_launcher::is_valid_utf8(once)) __builtin_trap();
  if (zav_launcher::scrub_report_text(once) != once) __builtin_trap();
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    if (end == text.size()) break;
    at = end + 1;
  }
  const std::vector<std::string> scrubbed = zav_launcher::scrub_report_lines(lines);
  for (const std::string& line : scrubbed) {
    if (line.size() > 1024 || !zav_launcher::is_valid_utf8(line)) __builtin_trap();
  }
  const std::vector<std::string_view> again(scrubbed.begin(), scrubbed.end());
  if (zav_launcher::scrub_report_lines(again) != scrubbed) __builtin_trap();
  // The path scrubber alone is what frame files get.
  const std::string paths = zav_launcher::scrub_user_paths(text);
  if (zav_launcher::scrub_user_paths(paths) != paths) __builtin_trap();
  return 0;
}
