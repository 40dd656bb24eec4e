/*
 * Measures, splits and trims UTF-8 text one code point at a time. The loops step through
 * next_code_point, which reports invalid bytes as a negative value, so its sign is tested before
 * ICU is asked about white space. The trims return views into the caller's text, which must
 * outlive them.
 */
#include "zav-launcher/core/unicode_text.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "zav-release/utf8.h"

namespace zav_launcher {
namespace {

// Decodes the code point at `i` and advances `i`; a negative value marks an
// invalid sequence (of at least one byte).
UChar32 next_code_point(std::string_view text, std::size_t& i) {
  const zav_release::Utf8Char c = zav_release::decode_utf8(text.substr(i));
  i += c.length;
  return c.valid ? static_cast<UChar32>(c.code_point) : -1;
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
  // Beyond INT32_MAX bytes the byte count is returned instead; it is never below the number of
  // units.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text.size();
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const UChar32 c = next_code_point(text, i);
    // An invalid sequence is -1 and so counts one; U+1F3AE counts two.
    units += (c > 0xFFFF) ? 2 : 1;
  }
  return units;
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return {std::string(text)};
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const UChar32 c = next_code_point(text, i);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is emptied explicitly.
      current.clear();
    } else {
      current.append(text.substr(start, i - start));
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_unicode_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // A separate cursor leaves i in front of the first character to keep.
    std::size_t next = i;
    const UChar32 c = next_code_point(text, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return text.substr(i);
}

std::string_view trim_unicode_end(std::string_view text) {
  // Walk forward, remembering where the last non-space character ended.
  std::size_t i = 0;
  std::size_t keep = 0;
  while (i < text.size()) {
    const UChar32 c = next_code_point(text, i);
    // For "a b " keep becomes 1, then 3, so the inner space survives and the last one is cut.
    if (c < 0 || !u_isUWhiteSpace(c)) keep = i;
  }
  return text.substr(0, keep);
}

std::string_view trim_unicode(std::string_view text) {
  return trim_unicode_end(trim_unicode_start(text));
}

}  // namespace zav_launcher
