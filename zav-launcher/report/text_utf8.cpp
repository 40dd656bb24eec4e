#include "zav-launcher/report/text_utf8.h"

#include <algorithm>
#include <cstdint>

#include "zav-launcher-platform/text.h"
#include "zav-release/utf8.h"

namespace zav_launcher {

std::string truncate_text(std::string_view text) {
  return std::string(zav_launcher_platform::utf8_prefix_within(text, kReportTextLimit));
}

}  // namespace zav_launcher
