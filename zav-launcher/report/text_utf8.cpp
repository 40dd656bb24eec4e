#include "zav-launcher/report/text_utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>

#include "zav-release/utf8.h"

namespace zav_launcher {
namespace {

// The code point at `i` (advancing `i`), negative for an invalid sequence.
UChar32 next_code_point(std::string_view text, std::int64_t& i) {
  const zav_release::Utf8Char c =
      zav_release::decode_utf8(text.substr(static_cast<std::size_t>(i)));
  i += static_cast<std::int64_t>(c.length);
  return c.valid ? static_cast<UChar32>(c.code_point) : -1;
}

}  // namespace

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_unicode_start(std::string_view text) {
  std::int64_t i = 0;
  const auto n = static_cast<std::int64_t>(text.size());
  while (i < n) {
    std::int64_t next = i;
    const UChar32 c = next_code_point(text, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return text.substr(static_cast<std::size_t>(i));
}

std::string_view trim_unicode_end(std::string_view text) {
  // Walk forward, remembering where the last non-space character ended.
  std::int64_t i = 0;
  std::int64_t keep = 0;
  const auto n = static_cast<std::int64_t>(text.size());
  while (i < n) {
    const UChar32 c = next_code_point(text, i);
    if (c < 0 || !u_isUWhiteSpace(c)) keep = i;
  }
  return text.substr(0, static_cast<std::size_t>(keep));
}

std::string_view trim_unicode(std::string_view text) {
  return trim_unicode_end(trim_unicode_start(text));
}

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
