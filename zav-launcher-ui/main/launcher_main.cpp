#include "zav-launcher-ui/main/launcher_main.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher-platform/own_executable.h"
#include "zav-launcher-platform/process_signals.h"
#include "zav-launcher-ui/config/distribution.h"
#include "zav-launcher-ui/main/crash_hook.h"
#include "zav-launcher-ui/main/data_folder.h"
#include "zav-launcher-ui/main/modes.h"
#include "zav-launcher/core/fatal_error.h"
#include "zav-launcher/fsx/entry_kind.h"

namespace zav_launcher_ui {

namespace {

// Crash reporting needs the data folder; the channel is only a detail of its
// reports, so a distribution that does not load leaves it out.
void install_fatal_error_hook() {
  auto settings = settings_path();
  if (!settings) return;
  FatalHookContext context{*settings, std::nullopt};
  if (auto executable = zav_launcher_platform::own_executable_path()) {
    if (auto distribution = load_distribution(distribution_path(*executable))) {
      context.channel = std::move(distribution->channel);
    }
  }
  install_crash_hook_if_configured(context);
}

bool is_window_mode(int argc, char** argv) {
  if (argc < 2) return true;
  const std::string_view mode = argv[1];
  return mode != "--worker" && mode != "--self-check" && mode != "--uninstall-game" &&
         mode != "--uninstall-query";
}

}  // namespace

int launcher_main(int argc, char** argv, const LauncherEntry& entry) {
  // Every mode waits for what it starts, however it was started itself.
  zav_launcher_platform::reset_relied_on_signals();
  zav_launcher::install_terminate_handler();
  // A new build on trial is counted before anything of it that could fail:
  // the fatal-error hook already reads the distribution.
  WindowClaim claim;
  if (is_window_mode(argc, argv)) {
    const std::vector<std::string> raw(argv + 1, argv + argc);
    claim = claim_window_start(raw, entry.build_seq);
    if (claim.handed_back) return 0;
  }
  install_fatal_error_hook();

  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
    if (!zav_launcher::is_valid_utf8(arguments.back())) {
      std::fputs("launcher arguments must be valid Unicode\n", stderr);
      // A worker's caller reads its result line: it gets one here too.
      if (std::string_view(argv[1]) == "--worker") {
        const std::vector<std::string> worker(argv + 2, argv + argc);
        return refuse_worker(worker, "usage", 2, "launcher arguments must be valid Unicode");
      }
      return 2;
    }
  }

  const std::string mode = arguments.empty() ? std::string() : arguments.front();
  if (mode == "--worker") return run_worker(std::span(arguments).subspan(1));
  if (mode == "--self-check") return self_check(entry.build_seq);
  if (mode == "--uninstall-game") return uninstall_game();
  if (mode == "--uninstall-query") return uninstall_query();
  if (auto started = entry.run_ui(arguments, entry.build_seq, claim); !started) {
    std::fputs((started.error() + "\n").c_str(), stderr);
    if (entry.show_start_error) entry.show_start_error(started.error());
    return 1;
  }
  return 0;
}

}  // namespace zav_launcher_ui
