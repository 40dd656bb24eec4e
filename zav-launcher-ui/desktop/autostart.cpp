/*
 * Switches the launcher's start with the desktop session on or off and tells which state holds. An
 * entry is written as an argument list, while the length limit and the comparison work on one
 * command string. A stored entry is therefore joined by command_of and compared with what
 * autostart_command builds. The refresh relies on that same check before it writes.
 */
#include "zav-launcher-ui/desktop/autostart.h"

#include <vector>

#include "zav-launcher-platform/autostart.h"
#include "zav-launcher/core/unicode_text.h"
#include "zav-portable/text.h"
#include "zav-release/path.h"

namespace zav_launcher_ui {

namespace {

// The command text an entry's arguments stand for, in the form the launcher writes.
std::string command_of(const std::vector<std::string>& arguments) {
  // Only the first argument is quoted, so {/a b/z, --tray} gives "/a b/z" --tray, the form
  // autostart_command builds.
  std::string command;
  for (std::size_t n = 0; n < arguments.size(); ++n) {
    if (n == 0) {
      command = '"' + arguments[0] + '"';
    } else {
      command += ' ';
      command += arguments[n];
    }
  }
  return command;
}

}  // namespace

std::string autostart_command(const std::filesystem::path& exe_path) {
  return '"' + exe_path.string() + "\" --tray";
}

std::size_t autostart_command_length(std::string_view command) {
  return zav_launcher::utf16_length(command);
}

std::expected<void, std::string> set_autostart(const std::filesystem::path& exe_path, bool enabled,
                                               const std::optional<std::filesystem::path>& icon) {
  if (!enabled) return zav_launcher_platform::remove_autostart_entry();
  // Removal has already returned, so a path over the limit can still be switched off.
  if (autostart_command_length(autostart_command(exe_path)) > kAutostartCommandLimit) {
    return std::unexpected("the launcher's folder path is too long");
  }
  return zav_launcher_platform::write_autostart_entry({exe_path.string(), "--tray"}, icon);
}

bool autostart_enabled(const std::filesystem::path& exe_path) {
  auto entry = zav_launcher_platform::read_autostart_entry();
  // The order matters: each test guards the dereference in the next one.
  if (!entry || !*entry || !(*entry)->arguments || (*entry)->arguments->empty()) return false;
  if (!zav_portable::ascii_equal_ignoring_case(command_of(*(*entry)->arguments),
                                               autostart_command(exe_path))) {
    return false;
  }
  return !(*entry)->disabled;
}

void refresh_autostart_entry(const std::filesystem::path& exe_path,
                             const std::optional<std::filesystem::path>& icon) {
  if (!autostart_enabled(exe_path)) return;
  // A failure leaves the older entry, which still starts the launcher.
  (void)zav_launcher_platform::write_autostart_entry({exe_path.string(), "--tray"}, icon);
}

}  // namespace zav_launcher_ui
