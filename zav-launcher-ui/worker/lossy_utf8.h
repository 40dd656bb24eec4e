#pragma once

#include <string>
#include <string_view>

namespace zav_launcher_ui {

// The bytes as UTF-8 text, each maximal invalid subpart replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace zav_launcher_ui
