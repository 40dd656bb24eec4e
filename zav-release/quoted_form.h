#pragma once

#include <string>
#include <string_view>

namespace zav_release {

// Writes `text` between double quotes so that every character a reader might
// miss stays visible: `"` and `\` get a backslash, tab, CR, LF and NUL become
// \t \r \n \0, any other control character and every character that does not
// print (combining marks, format characters, separators other than the space,
// unassigned and private-use code points) becomes \u{hex}. A byte that is not
// part of valid UTF-8 is shown as U+FFFD.
std::string quoted_form(std::string_view text);
void append_quoted_form(std::string& out, std::string_view text);

// How append_escaped writes the bytes a reader might miss.
struct EscapeStyle {
  // The control characters written as a backslash and a letter, from
  // \b \t \n \f \r and NUL (as \0).
  std::string_view short_forms;
  // Every other control character as \u{hex} (true) or \u00hh (false).
  bool braced = false;
  // Whether DEL is escaped like a control character.
  bool escape_delete = false;
};

// Writes `text` byte by byte between double quotes: `"` and `\` get a
// backslash, control characters are escaped as `style` says, every other byte
// is kept.
void append_escaped(std::string& out, std::string_view text, const EscapeStyle& style);

}  // namespace zav_release
