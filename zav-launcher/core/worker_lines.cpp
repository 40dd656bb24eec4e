#include "zav-launcher/core/worker_lines.h"

#include <string>

#include "zav-launcher-platform/stdout_guard.h"

namespace zav_launcher {

void emit_line(std::string_view payload) {
  std::string line;
  line.reserve(payload.size() + 16);
  line.append("zav-launcher: ").append(payload).push_back('\n');
  zav_launcher_platform::write_whole_line(zav_launcher_platform::StandardStream::kOutput, line);
}

}  // namespace zav_launcher
