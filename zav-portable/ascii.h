#pragma once
// ASCII character classes, whatever the locale: names, numbers and protocol
// words are made of these bytes, and a byte of a UTF-8 sequence is none of them.

#include <string_view>

namespace zav_portable {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

constexpr bool is_ascii_alpha(char c) { return is_ascii_lower(c) || is_ascii_upper(c); }

constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

constexpr bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lower-case hexadecimal digit of `value` (0 to 15): the one digit table
// of hashes, escapes and addresses.
constexpr char lower_hex_digit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

// The upper-case one, for percent escapes and certificate thumbprints.
constexpr char upper_hex_digit(unsigned value) { return "0123456789ABCDEF"[value & 0xF]; }

constexpr char ascii_lower(char c) {
  return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Text of one or more ASCII digits and nothing else.
constexpr bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

}  // namespace zav_portable
