#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_launcher {

// The length of the text in UTF-16 code units, the unit Windows path limits
// count in. A byte that is not part of a valid sequence counts as one unit
// (it becomes one replacement character).
std::size_t utf16_length(std::string_view text);

// Splits at Unicode white space (the White_Space property), dropping empty
// pieces. Invalid sequences are kept as they are inside their piece.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes Unicode white space at both ends, or only at the start or the end.
// An invalid sequence is not white space.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

}  // namespace zav_launcher
