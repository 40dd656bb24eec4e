#pragma once
// The user's folders the launcher derives its own from. LOCALAPPDATA is
// honoured when set (tests set it), else the XDG data folder stands in for it;
// the system drive's "Games" folder becomes the one in the user's home.

#include <filesystem>
#include <optional>
#include <string>

namespace zav_launcher_platform {

// LOCALAPPDATA when it holds an absolute path, else ${XDG_DATA_HOME} when
// absolute, else $HOME/.local/share; none when nothing absolute is set.
std::optional<std::filesystem::path> local_app_data();

// The folder that plays the role of "%SystemDrive%\Games": $HOME/Games, none
// when HOME is not an absolute path.
std::optional<std::filesystem::path> system_games_folder();

// The running user as crash reports must not show them: the home folder
// ($HOME when absolute, else the account's) and the account name. Either may
// be empty when unknown.
struct CurrentUser {
  std::string home;
  std::string name;
};
CurrentUser current_user();

}  // namespace zav_launcher_platform
