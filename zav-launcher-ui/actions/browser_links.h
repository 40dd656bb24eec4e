#pragma once
// Opening the page's links (a news story, the privacy explanation) in the
// player's default browser. The URL is one argument of `xdg-open`, never a
// command line of a shell.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

// Runs `xdg-open` from PATH with the URL and waits for it; a start failure or
// an exit code other than 0 is the error text.
std::expected<void, std::string> open_in_default_browser(std::string_view url);

// What the browser threads open links with; tests give their own.
using BrowserOpener = std::function<std::expected<void, std::string>(std::string_view url)>;

// The browser threads' bodies: open the URL; a failure comes back to the loop
// as StoryOpenFailed "open {what}: {error}". Success posts nothing.
void open_link_thread(const std::shared_ptr<EventProxy>& proxy, const std::string& url,
                      const std::string& what, const BrowserOpener& opener);

}  // namespace zav_launcher_ui
