#include "zav-launcher-ui/launcher/successor_launcher.h"

#include <spawn.h>

#include <memory>
#include <string_view>

#include "zav-launcher/fsx/io_error.h"

extern char** environ;

namespace zav_launcher_ui {

namespace {

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

std::string system_text(int err) { return zav_launcher::IoError::system(err).display(); }

}  // namespace

std::expected<void, std::string> spawn_successor_launcher(const LauncherCommand& command) {
  std::vector<std::string> env;
  for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
    const std::string_view entry(*item);
    if (command.environment.contains(std::string(entry.substr(0, entry.find('='))))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.environment) {
    if (value) env.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string program = command.program.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : command.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  FileActions fa;
  if (command.inherited_lock >= 0) {
    // dup2 onto itself clears close-on-exec in the child only.
    if (int rc = posix_spawn_file_actions_adddup2(&fa.actions, command.inherited_lock, command.inherited_lock);
        rc != 0) {
      return std::unexpected(system_text(rc));
    }
  }
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), envp.data()); rc != 0) {
    return std::unexpected(system_text(rc));
  }
  // Not waited for: this process ends right after a successful restart.
  return {};
}

}  // namespace zav_launcher_ui
