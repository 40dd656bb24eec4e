/*
 * Returns an owning copy of the bounded prefix, so the result may outlive the viewed text.
 */
#include "zav-launcher/report/text_utf8.h"

#include <algorithm>
#include <cstdint>

#include "zav-portable/text.h"
#include "zav-release/utf8.h"

namespace zav_launcher {

std::string truncate_text(std::string_view text) {
  return std::string(zav_portable::utf8_prefix_within(text, kReportTextLimit));
}

}  // namespace zav_launcher
