#pragma once
// Opening the page's links (a news story, the privacy explanation) in the
// player's default browser. The URL is one argument of `xdg-open`, never a
// command line of a shell.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace zav_launcher_ui {

// Runs `xdg-open` from PATH with the URL and waits for it; a start failure or
// an exit code other than 0 is the error text.
std::expected<void, std::string> open_in_default_browser(std::string_view url);

// What the browser threads open links with; tests give their own.
using BrowserOpener = std::function<std::expected<void, std::string>(std::string_view url)>;

}  // namespace zav_launcher_ui
