#pragma once
// The rules every installation folder passes (typed, picked, saved or found),
// and the discovery that suggests one when none is saved.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher-ui/config/distribution.h"

namespace zav_launcher_ui {

// The longest folder a fresh install is suggested in, in bytes.
inline constexpr std::size_t kSuggestedFolderMaxBytes = 153;

// Nothing, or the first rule the folder breaks: "choose an absolute folder
// below a drive or share root", "installation folder must not contain . or
// ..", "{} is a link or junction", "{} names a file, not a folder", or
// "{}: {}" for an entry that cannot be read. Missing folders pass. A link among
// the ancestors is refused unless only the system could have made it (owned by
// root, in a root-owned folder that nobody else may write), as /home often is;
// the folder itself is never a link.
std::expected<void, std::string> validate_install_folder(std::string_view folder);

// What install, given the key of `distribution` as the window's install is,
// refuses the folder before it touches it, in its words: too long for the
// game, inside another installation, another folder's contents. With
// `reset`, also what the reset it offers a folder that lost its records
// refuses there. None when it takes the folder.
std::optional<std::string> install_refusal(std::string_view folder,
                                           const std::optional<Distribution>& distribution,
                                           bool reset = false);

// What a folder check finds; it lists the folder, so it runs off the
// window's event loop.
struct FolderVerdict {
  // The folder holds a state document that loads: an installation, whose own
  // faults the status run names with their remedies. What the document
  // records, as status reports it: channel, active and versions.
  std::optional<nlohmann::json> installation;
  std::optional<std::string> refusal;
};

// Which question a folder check answers.
enum class FolderUse {
  // The saved folder: an installation, else what install, or the reset it
  // offers, refuses there.
  kSaved,
  // A folder about to be saved: what install refuses there.
  kProposed,
};

FolderVerdict check_folder(std::string_view folder, const std::optional<Distribution>& distribution,
                           FolderUse use);

// Where discovery looks, in order.
struct DiscoveryCandidates {
  // The registry's UserDataFolder of the game client, when it has one.
  std::optional<std::string> registry_user_data;
  // The default folders: Tarvenholt under the local application data, then
  // under the system's games folder.
  std::vector<std::filesystem::path> defaults;
};

// The candidates of this user: the registry value and the two defaults.
DiscoveryCandidates discovery_candidates();

// An existing installation (registry, then defaults), else a default folder
// free for a fresh install, else none. Never fails.
std::optional<std::string> suggest_install_folder(const DiscoveryCandidates& candidates);
std::optional<std::string> suggest_install_folder();

}  // namespace zav_launcher_ui
