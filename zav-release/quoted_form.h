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

}  // namespace zav_release
