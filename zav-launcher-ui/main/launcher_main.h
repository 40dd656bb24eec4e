#pragma once

namespace zav_launcher_ui {

// The program's entry: installs the fatal-error path, checks that the
// arguments are text, and dispatches on the first argument, compared whole:
// --worker, --self-check, --uninstall-game, --uninstall-query, else the
// window. Gives the process exit code.
int launcher_main(int argc, char** argv);

}  // namespace zav_launcher_ui
