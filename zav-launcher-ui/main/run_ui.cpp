#include "zav-launcher-ui/main/run_ui.h"

namespace zav_launcher_ui {

// This build has no window yet: the arguments are checked as the window would
// check them, then the start is refused.
std::expected<void, std::string> run_ui(std::span<const std::string> arguments) {
  for (const std::string& argument : arguments) {
    if (argument != "--tray") return std::unexpected(std::string("unexpected launcher arguments"));
  }
  return std::unexpected(std::string("launcher window is not available in this build"));
}

}  // namespace zav_launcher_ui
