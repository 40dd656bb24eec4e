// Fuzzes the report scrubber: it never fails, its output is valid UTF-8 of at
// most 1024 bytes, and scrubbing a scrubbed text changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/report/scrub/scrub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = zav_launcher::scrub_report_text(text);
  if (once.size() > 1024) __builtin_trap();
  if (!zav_launcher::is_valid_utf8(once)) __builtin_trap();
  if (zav_launcher::scrub_report_text(once) != once) __builtin_trap();
  // The path scrubber alone is what frame files get.
  const std::string paths = zav_launcher::scrub_user_paths(text);
  if (zav_launcher::scrub_user_paths(paths) != paths) __builtin_trap();
  return 0;
}
