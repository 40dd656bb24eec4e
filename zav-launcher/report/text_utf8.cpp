#include "zav-launcher/report/text_utf8.h"

#include <algorithm>
#include <cstdint>

#include "zav-release/utf8.h"

namespace zav_launcher {

std::string truncate_text(std::string_view text) {
  if (text.size() <= kReportTextLimit) return std::string(text);
  std::size_t cut = kReportTextLimit;
  // Step back to the lead byte of the character that byte 1024 belongs to.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = kReportTextLimit;
  return std::string(text.substr(0, cut));
}

}  // namespace zav_launcher
