#pragma once
// Test-only: the commands of the test shell's control socket.
//   eval <script>        the script's value as text ("error: ..." when it threw)
//   events               every page event sent so far, as one JSON array
//   post <event>         posts a user event: {"type":"show"|"tick"|"menu","id"}
//   close                the window manager's close request
//   tray <id>            activates a tray menu item ("no tray" without one)
//   window               {"visible","active","width","height","x","y","tray","class",
//                        "shows"}: "shows" counts the second starts' show requests
//   resize <w> <h>       resizes the window (the page follows on its own)
//   screenshot <path>    the page as a PNG file
//   trust <host> <pem>   the web view accepts that certificate from the host,
//                        as a player's system store accepts their website's
//   folder-check <word>  "hold" stops every folder check before it lists the
//                        folder, "let-go" lets them on, "waiting" counts the
//                        checks held now ("error: ..." without the gate)
//   status-end <word>    "hold" keeps the launcher from learning that a status
//                        worker ended (it runs and reports as ever), "let-go"
//                        lets the ends through, "waiting" counts the ended
//                        workers held now ("error: ..." without the gate)

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "testkit/window_control/control_server.h"
#include "zav-launcher-ui/shell/launcher_window.h"

namespace zav_testkit {

struct ControlTargets {
  zav_launcher_ui::LauncherWindow* window = nullptr;
  std::function<bool(const nlohmann::json& event)> post;  // false: not an event it knows
  std::function<void()> close;
  std::function<bool(std::string_view id)> tray_activate;  // false: no such item
  std::function<bool()> has_tray;
  const std::vector<nlohmann::json>* events = nullptr;
  const int* show_requests = nullptr;
  // Answers folder-check; none in a build without the gate.
  std::function<std::string(std::string_view word)> folder_check;
  // Answers status-end; none in a build without the gate.
  std::function<std::string(std::string_view word)> status_end;
};

ControlHandler make_control_handler(ControlTargets targets);

}  // namespace zav_testkit
