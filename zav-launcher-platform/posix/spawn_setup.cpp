#include "zav-launcher-platform/posix/spawn_setup.h"

#include <signal.h>

#include <cstring>
#include <string_view>

extern char** environ;

namespace zav_launcher_platform::spawn {

SpawnSetup::~SpawnSetup() {
  if (attr_ready_) posix_spawnattr_destroy(&attr);
  if (actions_ready_) posix_spawn_file_actions_destroy(&actions);
}

std::error_code SpawnSetup::init(short extra_flags) {
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return os_error(rc);
  attr_ready_ = true;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return os_error(rc);
  actions_ready_ = true;
  // Every bit set by hand: sigfillset leaves out glibc's two internal
  // signals, which posix_spawn would otherwise hand to the child ignored.
  sigset_t all_signals;
  std::memset(&all_signals, 0xff, sizeof all_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  int rc = posix_spawnattr_setflags(
      &attr, static_cast<short>(extra_flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all_signals);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &no_signals);
  return rc == 0 ? std::error_code() : os_error(rc);
}

std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
    const std::string_view entry(*item);
    const std::string name(entry.substr(0, entry.find('=')));
    if (changes.contains(name)) continue;
    entries.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::expected<pid_t, std::error_code> spawn_program(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::map<std::string, std::optional<std::string>>& changes, const SpawnSetup& setup,
    const std::string& exec_name) {
  const std::string path = program.string();
  const std::string exec_path = exec_name.empty() ? path : exec_name;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = child_environment(changes);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, exec_path.c_str(), &setup.actions, &setup.attr, argv.data(),
                           envp.data());
      rc != 0) {
    return std::unexpected(os_error(rc));
  }
  return pid;
}

}  // namespace zav_launcher_platform::spawn
