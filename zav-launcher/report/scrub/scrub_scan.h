#pragma once
// Character tests and small forward scans shared by the report scrubbers.
// Positions are byte offsets into valid UTF-8.

#include <cstddef>
#include <optional>
#include <string_view>

#include "zav-launcher/core/unicode_text.h"
#include "zav-portable/ascii.h"
#include "zav-portable/text.h"
#include "zav-release/utf8.h"

namespace zav_launcher::scrub {

// Every rule reads ASCII classes by their short names.
using zav_portable::is_ascii_alnum;
using zav_portable::is_ascii_digit;
using zav_portable::is_ascii_hex_digit;
using zav_portable::is_ascii_lower;
using zav_portable::is_ascii_upper;

inline bool matches_at(std::string_view text, std::size_t at, std::string_view word,
                       bool fold_case) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  const std::string_view here = text.substr(at, word.size());
  return fold_case ? zav_portable::ascii_equal_ignoring_case(here, word) : here == word;
}

inline bool ends_with_ignoring_case(std::string_view text, std::string_view end) {
  return text.size() >= end.size() &&
         zav_portable::ascii_equal_ignoring_case(text.substr(text.size() - end.size()), end);
}

// The code point that starts at `at` (a valid text), with its length.
inline zav_release::Utf8Char char_at(std::string_view text, std::size_t at) {
  return zav_release::decode_utf8(text.substr(at, 4));
}

inline bool is_line_break_code(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == U'\u0085' || c == U'\u2028' ||
         c == U'\u2029';
}

// A blank inside a line: any Unicode space but the line breaks; 0 for none.
inline std::size_t blank_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const unsigned char byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return byte == ' ' || byte == '\t' ? 1 : 0;
  const auto c = char_at(text, at);
  return c.valid && is_unicode_space(c.code_point) && !is_line_break_code(c.code_point) ? c.length
                                                                                        : 0;
}

inline std::size_t skip_blanks(std::string_view text, std::size_t at) {
  for (std::size_t n = blank_length(text, at); n != 0; n = blank_length(text, at)) at += n;
  return at;
}

// "\r\n", "\n" or "\r" at `at`; 0 for none.
inline std::size_t line_break_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  return text[at] == '\n' ? 1 : 0;
}

// Where a value that its key's line leaves to the next line begins: after
// the line break and the next line's indent. Nothing without an indent.
inline std::optional<std::size_t> indented_next_line(std::string_view text, std::size_t at) {
  const std::size_t line_break = line_break_length(text, at);
  if (line_break == 0) return std::nullopt;
  const std::size_t value = skip_blanks(text, at + line_break);
  if (value == at + line_break || value == text.size() || line_break_length(text, value) != 0) {
    return std::nullopt;
  }
  return value;
}

// A value stop: white space but the no-break spaces (which a value may hold),
// "&", "," and ";".
inline std::size_t stop_length_at(std::string_view text, std::size_t at) {
  const unsigned char byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) {
    return byte == '&' || byte == ',' || byte == ';' || is_unicode_space(byte) ? 1 : 0;
  }
  const auto c = char_at(text, at);
  if (!c.valid || !is_unicode_space(c.code_point)) return 0;
  const bool no_break =
      c.code_point == U'\u00A0' || c.code_point == U'\u2007' || c.code_point == U'\u202F';
  return no_break ? 0 : c.length;
}

inline bool is_word(char c) {
  return zav_portable::is_ascii_alnum(c) || c == '+' || c == '-' || c == '=' || c == '_';
}
inline bool is_token(char c) { return is_word(c) || c == '.'; }
inline bool is_name(char c) {
  return zav_portable::is_ascii_alnum(c) || c == '_' || c == '-' || c == '.';
}
// What may stand between "://" and "@" as a URL's user and password.
inline bool is_user_info(char c) {
  return static_cast<unsigned char>(c) > ' ' && c != '/' && c != '?' && c != '#' && c != '@' &&
         c != '"' && c != '\'' && c != '<' && c != '>' && c != '\\' && c != '[' && c != ']';
}

}  // namespace zav_launcher::scrub
