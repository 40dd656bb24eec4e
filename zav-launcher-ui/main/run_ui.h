#pragma once
// The windowed launcher's start-up, reached for every first argument that
// names no other mode.

#include <expected>
#include <span>
#include <string>

namespace zav_launcher_ui {

// Success on the early ends (another launcher runs, a hand-over); an error
// text when the window cannot start.
std::expected<void, std::string> run_ui(std::span<const std::string> arguments);

}  // namespace zav_launcher_ui
