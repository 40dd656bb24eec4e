# Integration edits to issue 16's launcher files: the successor start on the
# process port, the picker's start folder, and their fakes.
import sys, re
root = sys.argv[1]
def edit(path, pairs):
    p = root + '/' + path
    s = open(p).read()
    for old, new in pairs:
        if old not in s:
            print('NOT FOUND in', path, ':', old[:60]); continue
        s = s.replace(old, new, 1)
    open(p, 'w').write(s)

edit('zav-launcher-ui/launcher/ports.h', [
 ('#include "zav-launcher-ui/launcher/user_event.h"\n',
  '#include "zav-launcher-ui/launcher/successor_launcher.h"\n#include "zav-launcher-ui/launcher/user_event.h"\n'),
 ('  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;',
  '  // The picker opens in `start` when given.\n  virtual std::optional<std::string> pick_folder(const std::string& title,\n                                                 const std::optional<std::filesystem::path>& start) = 0;'),
 ('  virtual bool running_under(const std::filesystem::path& folder) = 0;\n',
  '  virtual bool running_under(const std::filesystem::path& folder) = 0;\n  // Starts the successor launcher and lets go of it; the system\'s error text.\n  virtual std::expected<void, std::string> spawn_launcher(const LauncherCommand& command) {\n    return spawn_successor_launcher(command);\n  }\n'),
])
edit('zav-launcher-ui/launcher/tests/launcher_harness.h', [
 ('  std::optional<std::string> pick_folder(const std::string& title) override {\n    picker_titles.push_back(title);',
  '  std::optional<std::string> pick_folder(const std::string& title,\n                                         const std::optional<std::filesystem::path>& start) override {\n    picker_titles.push_back(title);\n    picker_starts.push_back(start);'),
 ('  std::vector<std::string> picker_titles;\n',
  '  std::vector<std::string> picker_titles;\n  std::vector<std::optional<std::filesystem::path>> picker_starts;\n'),
 ('  bool running_under(const std::filesystem::path& folder) override {',
  '  std::expected<void, std::string> spawn_launcher(const LauncherCommand& command) override {\n    launchers.push_back(command);\n    if (launcher_error) return std::unexpected(*launcher_error);\n    return {};\n  }\n  bool running_under(const std::filesystem::path& folder) override {'),
 ('  std::vector<WorkerCommand> spawned;\n',
  '  std::vector<WorkerCommand> spawned;\n  std::vector<LauncherCommand> launchers;\n  std::optional<std::string> launcher_error;\n'),
])
