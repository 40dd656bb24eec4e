// The program's entry. The first argument, compared whole, picks the mode;
// this build has the worker mode only.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher-platform/process_signals.h"
#include "zav-launcher/cli/run_cli.h"
#include "zav-launcher/fsx/entry_kind.h"

namespace {

int run_worker(const std::vector<std::string>& arguments) {
  // A reader that went away must not end the command half-way: its lines are
  // dropped and the work goes on.
  zav_launcher_platform::ignore_broken_pipe();
  return zav_launcher::run_cli(arguments);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
    if (!zav_launcher::is_valid_utf8(arguments.back())) {
      std::fputs("launcher arguments must be valid Unicode\n", stderr);
      return 2;
    }
  }
  if (!arguments.empty() && arguments.front() == "--worker") {
    return run_worker({arguments.begin() + 1, arguments.end()});
  }
  std::fputs("zav-launcher: this build runs only as a worker (--worker <command> ...)\n", stderr);
  return 1;
}
