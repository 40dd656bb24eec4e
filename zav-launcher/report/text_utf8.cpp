#include "zav-launcher/report/text_utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace zav_launcher {
namespace {

// The code point at `i` (advancing `i`), negative for an invalid sequence.
UChar32 next_code_point(std::string_view text, std::int64_t& i) {
  // U8_NEXT works on 32-bit offsets: feed it a window that fits.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data()) + i;
  const std::int32_t length =
      static_cast<std::int32_t>(std::min<std::int64_t>(static_cast<std::int64_t>(text.size()) - i, 8));
  std::int32_t j = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, j, length, c);
  i += j;
  return c;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::int64_t i = 0;
  const auto n = static_cast<std::int64_t>(bytes.size());
  while (i < n) {
    const std::int64_t start = i;
    const UChar32 c = next_code_point(bytes, i);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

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
  for (int back = 0; back < 3 && cut > 0 &&
                     (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = kReportTextLimit;
  return std::string(text.substr(0, cut));
}

}  // namespace zav_launcher
