#pragma once
// The one UTF-8 decoder. Strict: overlong forms, surrogates and code points
// above U+10FFFF are not UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace zav_release {

struct Utf8Char {
  char32_t code_point = 0;  // meaningful only when valid
  // Bytes taken: the whole sequence, or for bytes that are not UTF-8 the
  // longest start of a sequence that could still have been valid (at least 1),
  // so that a lossy reader replaces each broken piece with one U+FFFD.
  std::size_t length = 0;
  bool valid = false;
};

// The character at the start of `bytes`, which must not be empty.
Utf8Char decode_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each broken piece replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace zav_release
