#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zav-launcher-platform/child_process.h"
#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

// The variables a worker never inherits: it must not adopt the instance lock
// or start in tray mode.
inline constexpr const char* kHandOverVariables[] = {"ZAV_LAUNCHER_LOCK", "ZAV_LAUNCHER_TRAY"};

// An install over a folder whose installation lost its records starts over:
// the core removes the launcher's own entries, keeping userdata/.
enum class InstallMode : std::uint8_t { Plain, Reset };

struct WorkerArgumentInputs {
  std::string root;
  const DistributionInfo* distribution = nullptr;  // install only
  std::filesystem::path key_path;                  // install only
  std::uint32_t max_kibps = 0;
  InstallMode install_mode = InstallMode::Plain;  // install only
};

// The arguments after the program name: "--worker", the core command and its
// flags for one of the six run actions.
std::vector<std::string> worker_arguments(Action action, const WorkerArgumentInputs& inputs);

// How a worker starts: `program` (the launcher's own executable) with the
// arguments, without the hand-over variables, in the launcher's session and
// ending with the launcher.
zav_launcher_platform::ChildCommand worker_command(const std::filesystem::path& program,
                                                   std::vector<std::string> arguments);

// Starts a run of install, update, repair, rollback, play or status. Every
// refusal goes to the page through reject_action; the caller has made sure
// that no run is active.
void start_worker(LauncherState& state, Action action,
                  InstallMode install_mode = InstallMode::Plain);

}  // namespace zav_launcher_ui
