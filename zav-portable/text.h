#pragma once
// The text helpers every layer shares: a checked decimal, a compare without
// case, a trim, and the byte-level walk over UTF-8 that counts and cuts
// characters. Nothing here touches the operating system.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "zav-portable/ascii.h"
#include "zav-portable/text_cursor.h"

namespace zav_portable {

// An unsigned decimal of at most `max` written in ASCII digits alone (no
// sign, space or digit group). Leading zeros are digits like any other.
constexpr std::optional<std::uint64_t> parse_digits(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  TextCursor cursor(text);
  const auto value = cursor.number(max);
  if (!value || !cursor.at_end()) return std::nullopt;
  return value;
}

// The same with one optional leading "+", the form of the command line's and
// the documents' numbers.
constexpr std::optional<std::uint64_t> parse_decimal(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  TextCursor cursor(text);
  const auto value = cursor.decimal(max);
  if (!value || !cursor.at_end()) return std::nullopt;
  return value;
}

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal but for the case of A-Z: the rule of file and key names on Windows
// for the names the launcher writes.
constexpr bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// `text` without the characters of `set` at either end.
constexpr std::string_view trim(std::string_view text, std::string_view set) {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

// A byte that continues a UTF-8 sequence (10xxxxxx).
constexpr bool is_utf8_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where the character that starts at byte `at` ends: after its lead byte and
// the continuation bytes that follow it.
constexpr std::size_t next_utf8_character(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size() && is_utf8_continuation(text[at])) ++at;
  return at;
}

// The characters of UTF-8 text: every byte that does not continue a sequence.
constexpr std::size_t utf8_characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if (!is_utf8_continuation(c)) ++count;
  }
  return count;
}

// The first `count` characters of UTF-8 text: a cut never falls inside one.
constexpr std::string_view first_utf8_characters(std::string_view text, std::size_t count) {
  std::size_t cut = 0;
  for (std::size_t chars = 0; cut < text.size() && chars < count; ++chars) {
    cut = next_utf8_character(text, cut);
  }
  return text.substr(0, cut);
}

// Whether UTF-8 text holds a control character of C0, DEL or C1 (U+0080 to
// U+009F, "\xC2\x80" to "\xC2\x9F").
constexpr bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// At most `limit` bytes of UTF-8 text, cut before the character that byte
// `limit` belongs to. A run of more than three continuation bytes is no
// character of valid text: the cut stays at `limit` then.
constexpr std::string_view utf8_prefix_within(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  for (int back = 0; back < 3 && cut > 0 && is_utf8_continuation(text[cut]); ++back) --cut;
  if (is_utf8_continuation(text[cut])) cut = limit;
  return text.substr(0, cut);
}

}  // namespace zav_portable
