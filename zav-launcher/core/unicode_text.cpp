#include "zav-launcher/core/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zav_launcher {
namespace {

// Decodes the code point at `i` and advances `i`; a negative value marks an
// invalid sequence (of at least one byte).
UChar32 next_code_point(std::string_view text, std::int32_t& i) {
  UChar32 c = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
  return c;
}

}  // namespace

// is_valid_utf8 is defined once, beside name_text in fsx/entry_kind.cpp.

std::size_t utf16_length(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text.size();
  std::size_t units = 0;
  std::int32_t i = 0;
  while (static_cast<std::size_t>(i) < text.size()) {
    const UChar32 c = next_code_point(text, i);
    units += (c > 0xFFFF) ? 2 : 1;
  }
  return units;
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return {std::string(text)};
  std::string current;
  std::int32_t i = 0;
  while (static_cast<std::size_t>(i) < text.size()) {
    const std::int32_t start = i;
    const UChar32 c = next_code_point(text, i);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

}  // namespace zav_launcher
