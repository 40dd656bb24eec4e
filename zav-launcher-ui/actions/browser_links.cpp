/*
 * Opens a web address by running xdg-open and passes failures on as text. open_in_default_browser
 * waits for the program to exit, so it blocks its caller. open_link_thread calls whichever opener
 * it is given and posts an event on failure; success stays silent.
 */
#include "zav-launcher-ui/actions/browser_links.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "zav-launcher-platform/child_process.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher_ui {

namespace {

// The first executable `name` in PATH, as posix_spawnp would pick it.
std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  // An unset PATH falls back to the usual system folders, while a PATH that is set but empty
  // searches the current folder.
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    // Without a colon the count is npos, which takes the whole rest. An empty entry means the
    // current folder: ":/usr/bin" tries ./xdg-open, then /usr/bin/xdg-open.
    std::string_view dir = rest.substr(0, colon);
    std::filesystem::path candidate =
        std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
    if (zav_launcher_platform::is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::expected<void, std::string> open_in_default_browser(std::string_view url) {
  auto opener = find_in_path("xdg-open");
  if (!opener)
    return std::unexpected("xdg-open: " + zav_launcher::IoError::system(ENOENT).display());
  zav_launcher_platform::ChildCommand command;
  command.executable = *opener;
  command.arguments = {std::string(url)};
  auto child = zav_launcher_platform::ChildProcess::spawn(command);
  if (!child)
    return std::unexpected("xdg-open: " + zav_launcher::IoError::from(child.error()).display());
  // Starting the program proves little; the exit code tells whether it could open the address.
  auto code = child->wait();
  if (!code)
    return std::unexpected("xdg-open: " + zav_launcher::IoError::from(code.error()).display());
  if (*code != 0) return std::unexpected("xdg-open exited with code " + std::to_string(*code));
  return {};
}

void open_link_thread(const std::shared_ptr<EventProxy>& proxy, const std::string& url,
                      const std::string& what, const BrowserOpener& opener) {
  auto opened = opener(url);
  if (!opened)
    (void)proxy->post(user_events::StoryOpenFailed{"open " + what + ": " + opened.error()});
}

}  // namespace zav_launcher_ui
