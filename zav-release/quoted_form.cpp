/*
 * Writes text between double quotes in two ways, both appending to the caller's string.
 * append_quoted_form decodes UTF-8 and judges whole code points, while append_escaped looks at
 * single bytes and leaves those from 0x80 up alone. Both try append_short_escape first and fall
 * back to a hexadecimal escape when it returns false.
 */
#include "zav-release/quoted_form.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "zav-portable/ascii.h"
#include "zav-release/utf8.h"

namespace zav_release {
namespace {

// The space is let through first because its category, space separator, is refused below along
// with the no-break space.
bool shows_as_itself(char32_t cp) {
  if (cp == U' ') return true;
  const auto c = static_cast<UChar32>(cp);
  // Catches characters that attach to the one before them without being marks by category, such as
  // the halfwidth voiced sound mark U+FF9E.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, char32_t cp) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = zav_portable::lower_hex_digit(cp & 0xF);
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

// The length is explicit because the text ends in a NUL, which would otherwise be cut off.
constexpr std::string_view kQuotedFormShortForms("\t\r\n\0", 4);

// Appends the short backslash form of `c` if it has one: `"` and `\` always,
// the control characters in `short_forms` as their letter.
bool append_short_escape(std::string& out, char32_t c, std::string_view short_forms) {
  // The two texts run in parallel: \n is at index 2 of the first, and index 2 of the second is its
  // letter n. Change them together.
  static constexpr std::string_view kControls("\b\t\n\f\r\0", 6);
  static constexpr std::string_view kLetters = "btnfr0";
  if (c == U'"' || c == U'\\') {
    out += '\\';
    out += static_cast<char>(c);
    return true;
  }
  // Must precede the cast to char, which would turn a code point such as U+0109 into a tab.
  if (c >= 0x20) return false;
  const auto control = static_cast<char>(c);
  const std::size_t at = kControls.find(control);
  if (at == std::string_view::npos || short_forms.find(control) == std::string_view::npos) {
    return false;
  }
  out += '\\';
  out += kLetters[at];
  return true;
}

}  // namespace

void append_quoted_form(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = decode_utf8(text.substr(i));
    // Moving on by a single byte lets decoding resume at the next one, so a valid character after
    // a bad byte is kept.
    if (!c.valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      ++i;
      continue;
    }
    const char32_t cp = c.code_point;
    const std::size_t len = c.length;
    if (!append_short_escape(out, cp, kQuotedFormShortForms)) {
      if (cp >= 0x20 && cp < 0x7F) {
        out += static_cast<char>(cp);
      } else if (shows_as_itself(cp)) {
        out.append(text.substr(i, len));
      } else {
        append_hex_escape(out, cp);
      }
    }
    i += len;
  }
  out += '"';
}

void append_escaped(std::string& out, std::string_view text, const EscapeStyle& style) {
  out += '"';
  std::size_t run = 0;  // the start of the bytes kept as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool control = c < 0x20 || (c == 0x7F && style.escape_delete);
    if (!control && c != '"' && c != '\\') continue;
    // Copies the unescaped bytes since the last escape in one piece. For a"b, the quote at index 1
    // flushes a and sets run to 2; b is written after the loop.
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (append_short_escape(out, c, style.short_forms)) continue;
    if (style.braced) {
      append_hex_escape(out, c);
    } else {
      // The two fixed zeros suffice because only control bytes and DEL get here, all below 0x80.
      const char escape[] = {'\\',
                             'u',
                             '0',
                             '0',
                             zav_portable::lower_hex_digit(c >> 4),
                             zav_portable::lower_hex_digit(c)};
      out.append(escape, sizeof escape);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string quoted_form(std::string_view text) {
  std::string out;
  append_quoted_form(out, text);
  return out;
}

}  // namespace zav_release
