#pragma once
// The windowed launcher's start-up and event loop on this desktop.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "zav-launcher-ui/main/window_start.h"

namespace zav_launcher_ui {

class LauncherWindow;
class WebViewPage;
class DesktopTray;
class ProcessPort;
struct LauncherState;

// What a test build of the launcher hangs on the running window (its control
// socket); the product passes nothing.
struct UiAttachment {
  std::function<void(LauncherState& state, LauncherWindow& window, WebViewPage& page,
                     std::function<DesktopTray*()> tray, std::function<void()> close)>
      attach;
  // Told of each show request the running window takes from a second start.
  std::function<void()> show_requested;
  // The port the window starts its workers through, from the start-up's
  // status run on, given the product's own; lives until the process ends.
  std::function<ProcessPort*(ProcessPort& own)> processes;
};

// Success only on the early ends: another launcher already runs, or the
// start-up handed over to a new launcher. A start that reaches the event loop
// never returns: the process ends inside it.
std::expected<void, std::string> run_ui(std::span<const std::string> arguments,
                                        std::uint64_t build_seq, WindowClaim& claim);
std::expected<void, std::string> run_ui_with(std::span<const std::string> arguments,
                                             std::uint64_t build_seq, WindowClaim& claim,
                                             const UiAttachment& attachment);

// The start failure's message box titled "Tarvenholt Launcher"; standard
// error alone when there is no display.
void show_start_error(const std::string& text);

}  // namespace zav_launcher_ui
