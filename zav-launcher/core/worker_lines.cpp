/*
 * Builds the prefixed line in one string and hands it to a single write call.
 */
#include "zav-launcher/core/worker_lines.h"

#include <string>

#include "zav-launcher-platform/stdout_guard.h"

namespace zav_launcher {

bool emit_line(std::string_view payload) {
  std::string line;
  // The prefix takes 14 bytes and the newline one, so 16 extra bytes avoid a second allocation.
  line.reserve(payload.size() + 16);
  line.append("zav-launcher: ").append(payload).push_back('\n');
  return zav_launcher_platform::write_whole_line(zav_launcher_platform::StandardStream::kOutput,
                                                 line) !=
         zav_launcher_platform::LineWrite::kRefused;
}

}  // namespace zav_launcher
