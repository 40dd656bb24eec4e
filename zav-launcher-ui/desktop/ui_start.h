#pragma once
// The start-up's decisions that need neither a window nor a file.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_launcher_ui {

// The arguments other than "--tray".
std::vector<std::string> filter_ui_args(const std::vector<std::string>& args);

// Tray mode: "--tray" among the arguments, else ZAV_LAUNCHER_TRAY exactly "1".
bool tray_start(const std::vector<std::string>& args, const char* tray_variable);

// "unexpected launcher arguments" for any argument but "--tray".
std::expected<void, std::string> check_ui_args(const std::vector<std::string>& args);

// What the page is told when the distribution did not load: a file that is not
// there at all says so first.
std::string distribution_error_text(bool file_exists, std::string_view loader_text);

}  // namespace zav_launcher_ui
