/*
 * Turns the module image embedded in the executable into a table of function pointers and builds
 * the launcher's window entry on it. Both entry functions ask for the module themselves and share
 * one cached result, so whichever runs first does the loading. Building the entry loads nothing.
 */
#include "zav-launcher-ui/main/window_module.h"

#include <mutex>
#include <optional>

#include "zav-launcher-platform/memory_module.h"

namespace zav_launcher_ui {

std::expected<const WindowModule*, std::string> load_window_module(
    std::span<const std::byte> image) {
  static std::mutex mutex;
  // An empty outer optional means no attempt yet, while a held error is a finished attempt.
  // Failure is cached too, so a later call gets the same text without a retry, and its image
  // argument is ignored.
  static std::optional<std::expected<const WindowModule*, std::string>> loaded;
  std::lock_guard lock(mutex);
  if (loaded) return *loaded;
  auto load = [&]() -> std::expected<const WindowModule*, std::string> {
    auto module = zav_launcher_platform::load_memory_module(image, "zav-launcher-window");
    if (!module)
      return std::unexpected("The launcher window could not be loaded: " + module.error());
    auto entry = reinterpret_cast<WindowModuleEntry>(module->symbol(kWindowModuleEntry));
    const WindowModule* table = entry != nullptr ? entry() : nullptr;
    // Only run_ui is required; show_start_error may be null, and its caller tests for that.
    if (table == nullptr || table->run_ui == nullptr) {
      return std::unexpected(
          std::string("The launcher window could not be loaded: its entry is missing."));
    }
    return table;
  };
  loaded = load();
  return *loaded;
}

namespace {

std::expected<void, std::string> run_embedded_window(std::span<const std::string> arguments,
                                                     std::uint64_t build_seq, WindowClaim& claim) {
  auto module = load_window_module(embedded_window_module());
  if (!module) return std::unexpected(module.error());
  return (*module)->run_ui(arguments, build_seq, claim);
}

// Without the module there is no message box: the text is already on
// standard error.
void show_embedded_start_error(const std::string& text) {
  auto module = load_window_module(embedded_window_module());
  if (module && (*module)->show_start_error != nullptr) (*module)->show_start_error(text);
}

}  // namespace

LauncherEntry embedded_window_entry(std::uint64_t build_seq) {
  return {build_seq, &run_embedded_window, &show_embedded_start_error};
}

}  // namespace zav_launcher_ui
