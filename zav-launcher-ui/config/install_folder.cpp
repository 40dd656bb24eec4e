/*
 * Decides whether a folder may hold an installation, what a given folder holds now, and which
 * folder to suggest when none is saved. validate_install_folder checks the path and its existing
 * ancestors, and both discovery tests build on it. check_folder instead combines the recorded
 * state with what install itself would refuse. Suggestion works in two stages:
 * discovery_candidates collects places from the system, and suggest_install_folder judges them, so
 * the choice can be run on any candidates. These functions read the file system and the registry
 * but write to neither.
 */
#include "zav-launcher-ui/config/install_folder.h"

#include <algorithm>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/known_folders.h"
#include "zav-launcher-platform/registry.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/state/housekeeping.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/state_document.h"
#include "zav-launcher/state/state_store.h"
#include "zav-launcher/update/install_command.h"
#include "zav-portable/json_value.h"
#include "zav-portable/system_error_text.h"
#include "zav-release/minisign.h"

namespace zav_launcher_ui {

namespace fs = std::filesystem;
namespace platform = zav_launcher_platform;

namespace {

constexpr std::string_view kInstallFolderName = "Tarvenholt";

std::unexpected<std::string> refuse_folder(std::string text) {
  return std::unexpected(std::move(text));
}

// A link that an ordinary user cannot have planted: owned by root, in a
// directory owned by root that neither group nor others may write.
bool is_system_link(const fs::path& link, const platform::NodeStatus& link_info) {
  // The write bits of group and others, in octal. A folder with mode 0755 gives 0 and passes; 0775
  // gives 0020 and does not.
  constexpr std::uint32_t kGroupOrOthersWrite = 0022;
  if (link_info.owner != 0) return false;
  auto folder = platform::node_status(link.parent_path());
  return folder && folder->type == fs::file_type::directory && folder->owner == 0 &&
         (folder->mode & kGroupOrOthersWrite) == 0;
}

// Looks only for a regular state.json below an acceptable root and does not parse it, so a damaged
// installation is still found here. The cheap text checks come before those that touch the disk.
bool is_existing_installation(const std::string& folder) {
  if (!zav_launcher::is_valid_utf8(folder)) return false;
  if (!validate_install_folder(folder)) return false;
  if (!zav_launcher::resolve_root(folder)) return false;
  auto status = zav_launcher_platform::entry_status(fs::path(folder) / "state.json",
                                                    zav_launcher_platform::LinkPolicy::kFollow);
  return status && status->type == fs::file_type::regular;
}

bool is_free_for_install(const std::string& folder) {
  // The limit counts bytes and includes its end: 153 bytes pass, 154 do not.
  if (!zav_launcher::is_valid_utf8(folder) || folder.size() > kSuggestedFolderMaxBytes)
    return false;
  // Plain char may be signed, and then a byte such as 0xC3 would be negative and pass as less than
  // 0x80. The cast prevents that.
  if (!std::ranges::all_of(folder, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return false;
  }
  if (!validate_install_folder(folder)) return false;
  if (!zav_launcher::resolve_root(folder)) return false;
  auto dir = zav_launcher_platform::Folder::open(folder, true);
  // A folder that does not exist yet is free. Any other failure to open it counts as not free.
  if (!dir) return dir.error() == std::errc::no_such_file_or_directory;
  auto entries = zav_launcher_platform::list_at(dir->get());
  if (!entries) return false;
  // An empty folder passes, and so does one holding only names that belong to an installation's
  // root. One foreign entry is enough to rule the folder out.
  for (const auto& entry : *entries) {
    const fs::path path = fs::path(folder) / entry.name;
    if (!zav_launcher::is_root_entry_name(zav_launcher::name_text(path.filename()), path)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<void, std::string> validate_install_folder(std::string_view folder) {
  constexpr std::string_view kNotBelowRoot =
      "choose an absolute folder below a drive or share root";
  // System calls end a path at the first NUL, so the checks below would examine a shorter path
  // than the string that was given.
  if (folder.find('\0') != std::string_view::npos) return refuse_folder(std::string(kNotBelowRoot));
  fs::path path{std::string(folder)};
  // A trailing separator would make lstat follow a link.
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  if (!path.is_absolute() || !path.has_relative_path())
    return refuse_folder(std::string(kNotBelowRoot));
  for (const fs::path& component : path) {
    if (component == "." || component == "..") {
      return refuse_folder("installation folder must not contain . or ..");
    }
  }
  // Walks from the folder up to, but not including, the root: "/srv/games/tarv" is checked first,
  // then "/srv/games", then "/srv". Missing entries are skipped and the walk goes on, because an
  // ancestor further up may still be a link or a file.
  for (fs::path entry = path; entry.has_relative_path(); entry = entry.parent_path()) {
    auto info = platform::node_status(entry);
    if (!info) {
      // Missing, or below a file (reported when the walk reaches that file).
      const int error = info.error().value();
      if (info.error() == std::errc::no_such_file_or_directory ||
          info.error() == std::errc::not_a_directory) {
        continue;
      }
      return refuse_folder(
          entry.string() + ": " +
          zav_portable::system_error_text(std::error_code(error, std::generic_category())));
    }
    if (info->type == fs::file_type::directory) continue;
    if (info->type == fs::file_type::regular)
      return refuse_folder(entry.string() + " names a file, not a folder");
    // Only an ancestor may be the system's link: the folder itself is where
    // every worker refuses a link.
    if (info->type == fs::file_type::symlink && entry != path && is_system_link(entry, *info))
      continue;
    // Reached by a link at the folder itself, and by an ancestor link that is_system_link does not
    // accept.
    return refuse_folder(entry.string() + " is a link or junction");
  }
  return {};
}

std::optional<std::string> install_refusal(std::string_view folder,
                                           const std::optional<Distribution>& distribution,
                                           bool reset) {
  auto resolved = zav_launcher::resolve_root(folder);
  if (!resolved) return resolved.error().message;
  // The key tells a player's own trust/minisign.pub from the one an
  // installation that lost its records still holds.
  std::optional<zav_release::TrustedKey> key;
  // A key that does not parse is treated like no distribution at all: the install check then runs
  // without a key.
  if (distribution) {
    if (auto parsed = zav_release::parse_public_key_text(distribution->public_key))
      key = std::move(*parsed);
  }
  // The view points into key->line, so key has to outlive this call.
  auto checked = zav_launcher::check_install_root(
      *resolved, key ? std::optional<std::string_view>(key->line) : std::nullopt, reset);
  if (!checked) return checked.error().message;
  return std::nullopt;
}

namespace {

// What the folder's state.json records, when it reads as the launcher's
// state document. A missing one is never loaded: the loader would list the
// folder.
std::optional<nlohmann::json> recorded_installation(std::string_view folder) {
  auto resolved = zav_launcher::resolve_root(folder);
  if (!resolved) return std::nullopt;
  auto in = zav_launcher::RootFs::open(*resolved);
  if (!in || !in->exists(zav_launcher::state_json_path(in->root()))) return std::nullopt;
  // A removal cut short keeps its state document but is no installation any
  // more: install lays it out again, so the page offers Install.
  if (zav_launcher::removal_cut_short(*in)) return std::nullopt;
  // A document that does not load gives none, which sends check_folder on to the install rules
  // instead of reporting a broken installation.
  auto state = zav_launcher::load_state_document(*in);
  if (!state) return std::nullopt;
  return nlohmann::json{{"channel", state->channel},
                        {"active", zav_portable::or_null(state->active)},
                        {"versions", zav_launcher::versions_value(*state)}};
}

}  // namespace

// At most one member of the verdict is set. A saved folder with a readable record is an
// installation and is not put to the install rules; a proposed folder is judged by those rules
// alone, even if it holds an installation. Both members empty means that install would take the
// folder.
FolderVerdict check_folder(std::string_view folder, const std::optional<Distribution>& distribution,
                           FolderUse use) {
  if (use == FolderUse::kProposed) return {std::nullopt, install_refusal(folder, distribution)};
  if (auto installation = recorded_installation(folder)) return {std::move(installation), {}};
  return {std::nullopt, install_refusal(folder, distribution, true)};
}

DiscoveryCandidates discovery_candidates() {
  DiscoveryCandidates candidates;
  // The result has two layers: the read may fail, or succeed without finding a value. Both leave
  // the candidate unset.
  auto value = zav_launcher_platform::registry_get_string(zav_launcher::kDefaultRegistryKey,
                                                          "UserDataFolder");
  if (value && *value) candidates.registry_user_data = std::move(**value);
  if (auto base = zav_launcher_platform::local_app_data()) {
    candidates.defaults.push_back(*base / kInstallFolderName);
  }
  if (auto games = zav_launcher_platform::system_games_folder()) {
    candidates.defaults.push_back(*games / kInstallFolderName);
  }
  return candidates;
}

std::optional<std::string> suggest_install_folder(const DiscoveryCandidates& candidates) {
  if (candidates.registry_user_data) {
    // The registry names the user data folder, and the installation is its parent.
    // "/games/tarv/user/" loses its final separator first and then gives "/games/tarv"; without
    // that step the parent would be "/games/tarv/user".
    fs::path user_data(*candidates.registry_user_data);
    while (!user_data.has_filename() && user_data.has_relative_path()) {
      user_data = user_data.parent_path();
    }
    if (user_data.has_relative_path()) {
      const std::string root = user_data.parent_path().string();
      if (!root.empty() && is_existing_installation(root)) return root;
    }
  }
  // Two separate passes, so an installation in a later default wins over a free folder in an
  // earlier one. Merging the loops would suggest a second install beside an existing one.
  for (const fs::path& folder : candidates.defaults) {
    if (is_existing_installation(folder.string())) return folder.string();
  }
  for (const fs::path& folder : candidates.defaults) {
    if (is_free_for_install(folder.string())) return folder.string();
  }
  return std::nullopt;
}

std::optional<std::string> suggest_install_folder() {
  return suggest_install_folder(discovery_candidates());
}

}  // namespace zav_launcher_ui
