/*
 * Turns bytes into code points and back. Validation and lossy conversion both loop over
 * decode_utf8, cutting the reported length off the front of the view each time; since that length
 * is at least 1 even for a broken piece, the loops end. Encoding is separate and keeps no state.
 */
#include "zav-release/utf8.h"

namespace zav_release {

Utf8Char decode_utf8(std::string_view bytes) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Read with no size check, hence the rule that the input is not empty.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  char32_t code_point = 0;
  // The second byte's range shuts out overlong forms, surrogates and
  // everything above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= bytes.size()) return {0, k, false};
    const unsigned char b = byte(k);
    // The offending byte is not counted, so it is read next as a lead: E2 82 41 fails with length
    // 2, then 41 decodes as 'A'.
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {0, k, false};
    // E2 82 AC builds 0x2, 0x82, then 0x20AC.
    code_point = (code_point << 6) | (b & 0x3F);
  }
  return {code_point, need + 1, true};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Utf8Char c = decode_utf8(bytes);
    if (!c.valid) return false;
    bytes.remove_prefix(c.length);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte grows to three.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Char c = decode_utf8(bytes);
    out.append(c.valid ? bytes.substr(0, c.length) : std::string_view("\xEF\xBF\xBD"));
    bytes.remove_prefix(c.length);
  }
  return out;
}

// The value's range picks the length, so 0x20AC takes three bytes, E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace zav_release
