/*
 * Finds the user's folders and identity from the environment and the password database. A variable
 * counts only when it holds an absolute path; an unset, empty or relative one is passed over for
 * the next source, if there is one.
 */
#include "zav-launcher-platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace zav_launcher_platform {

namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || std::string_view(value).empty() || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> local_app_data() {
  if (auto value = absolute_variable("LOCALAPPDATA")) return value;
  if (auto value = absolute_variable("XDG_DATA_HOME")) return value;
  if (auto home = absolute_variable("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> system_games_folder() {
  if (auto home = absolute_variable("HOME")) return *home / "Games";
  return std::nullopt;
}

}  // namespace zav_launcher_platform

namespace zav_launcher_platform {

CurrentUser current_user() {
  CurrentUser user;
  passwd entry{};
  passwd* found = nullptr;
  // The strings of the entry point into this buffer. A record too large for it makes the call
  // fail, which leaves the name unset.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    if (found->pw_name != nullptr) user.name = found->pw_name;
    if (found->pw_dir != nullptr && found->pw_dir[0] == '/') user.home = found->pw_dir;
  }
  // HOME wins over the password database, whose folder stays when HOME is unusable.
  if (auto home = absolute_variable("HOME")) user.home = home->string();
  return user;
}

}  // namespace zav_launcher_platform
