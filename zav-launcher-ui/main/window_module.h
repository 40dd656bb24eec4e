#pragma once
// The window lives in a module the executable carries inside its own bytes
// and loads only when the window starts: the worker and the other modes never
// map the toolkit and the web engine. The module's undefined symbols bind to
// the executable's exports, so the launcher's code and state exist once.

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "zav-launcher-ui/main/launcher_main.h"

namespace zav_launcher_ui {

// What the module hands the executable.
struct WindowModule {
  RunUi run_ui = nullptr;
  void (*show_start_error)(const std::string& text) = nullptr;
};

// The module's one export: extern "C" const WindowModule* zav_launcher_window_module().
inline constexpr const char* kWindowModuleEntry = "zav_launcher_window_module";
using WindowModuleEntry = const WindowModule* (*)();

// Loads the module image once per process and gives its table.
std::expected<const WindowModule*, std::string> load_window_module(
    std::span<const std::byte> image);

// The image this executable carries, defined by the executable itself
// (window_image.cpp, built with the module's path).
std::span<const std::byte> embedded_window_module();

// The entry of an executable whose window is its embedded module.
LauncherEntry embedded_window_entry(std::uint64_t build_seq);

}  // namespace zav_launcher_ui
