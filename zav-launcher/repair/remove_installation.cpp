#include "zav-launcher/repair/remove_installation.h"

#include <algorithm>
#include <string>
#include <vector>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/launch/client_registry.h"
#include "zav-launcher/launch/play.h"
#include "zav-launcher/state/housekeeping.h"
#include "zav-launcher/state/own_entry.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-launcher/state/state_store.h"
#include "zav-portable/text.h"
#include "zav-release/minisign.h"
#include "zav-release/quoted_form.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

// The folders a start tries with a write probe, which a killed one leaves.
constexpr std::string_view kProbedFolders[] = {"logs", "userdata"};

// The name of the command the player runs again once an entry is given back.
constexpr std::string_view kUninstallerName = "the uninstaller";

// Deletes the root's launcher.lock while `lock` still holds it, then lets go.
void remove_held_lock_file(const RootFs& in, RootLock&& lock) {
  (void)in.remove(in.root() / "launcher.lock");
  release_root_lock(std::move(lock));
}

// The root folder itself, which goes only when nothing is left in it.
bool remove_root_folder(const fs::path& root) {
  return zav_launcher_platform::remove_folder_at(zav_launcher_platform::current_folder(), root)
      .has_value();
}

// Whether trust/minisign.pub holds the key the state names: only the key this
// installation wrote there is its own to remove.
bool holds_recorded_key(const RootFs& in, const State& state) {
  auto text = read_file_capped(in, trust_key_path(in.root()), kTrustKeyMaxBytes);
  if (!text || !is_valid_utf8(*text)) return false;
  auto key = zav_release::parse_public_key_text(*text);
  return key && key->line == state.public_key;
}

// Removes from logs/ or trust/ only the files the launcher writes there, then
// the folder when nothing else is left in it: the player's files stay, and
// keep the root.
IoResult<void> remove_launcher_files(const RootFs& in, std::string_view folder,
                                     const State& state) {
  const fs::path path = in.root() / folder;
  auto info = in.stat(path);
  if (!info) {
    if (info.error().is_not_found()) return {};
    return std::unexpected(std::move(info.error()));
  }
  // A link at the folder's name goes itself, never entered: what it points to
  // is not part of the root. A file there the launcher never made: it stays.
  if (info->kind == EntryKind::kReparse) return in.remove(path);
  if (info->kind == EntryKind::kFile) return {};
  auto dir = in.open_dir(path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto entries = zav_launcher_platform::list_at(dir->get());
  if (!entries) return std::unexpected(IoError::from(entries.error()));
  for (const auto& entry : *entries) {
    const std::string name = name_text(fs::path(entry.name));
    if (!is_launcher_file(folder, name)) continue;
    if (name == "minisign.pub" && !holds_recorded_key(in, state)) continue;
    // A name of the launcher's holding what it could not have made there
    // (the player's folder, a link, a second name of a file) stays.
    remove_if_launchers(*dir, entry.name,
                        is_write_probe_name(name) ? OwnMade::kEmptyFile : OwnMade::kFile);
  }
  // Only while empty: the system removes no folder with anything in it.
  if (auto left = zav_launcher_platform::list_at(dir->get()); left && left->empty()) {
    auto top = in.open_dir(in.root());
    if (!top) return std::unexpected(std::move(top.error()));
    if (auto removed = zav_launcher_platform::remove_folder_at(top->get(), std::string(folder));
        !removed && removed.error() != std::errc::no_such_file_or_directory &&
        removed.error() != std::errc::directory_not_empty) {
      return std::unexpected(IoError::from(removed.error()));
    }
  }
  return {};
}

// The player's folder goes with whatever it holds (a link in it as a link);
// a file the player put at its name was never the launcher's and stays, as
// a link there goes itself.
IoResult<void> remove_players_folder(const RootFs& in) {
  const fs::path path = in.root() / "userdata";
  auto info = in.stat(path);
  if (!info) {
    if (info.error().is_not_found()) return {};
    return std::unexpected(std::move(info.error()));
  }
  if (info->kind == EntryKind::kFile) return {};
  return in.remove(path);
}

// A name as the one line of the uninstaller shows it: a control character
// (a line break in a name) is written in its quoted form.
std::string shown_name(const std::string& name) {
  return zav_portable::has_control_character(name) ? zav_release::quoted_form(name) : name;
}

// The names in the folder `name` of `dir`; none when it is no folder or
// cannot be listed.
std::vector<std::string> names_inside(const zav_launcher_platform::Folder& dir,
                                      const std::string& name) {
  auto folder = dir.open_folder(name);
  if (!folder) return {};
  return listed_names(*folder);
}

// The root's entries a removal left, what logs/ and trust/ hold named inside
// them: the player learns which of their files kept the folder.
IoResult<std::vector<std::string>> kept_entries(const RootFs& in) {
  auto dir = in.open_dir(in.root());
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto listed = list_root_entries(in);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::string> names;
  for (const auto& entry : *listed) {
    const std::string name = name_text(fs::path(entry.name));
    std::vector<std::string> inside;
    if (name == "logs" || name == "trust") inside = names_inside(*dir, entry.name);
    if (inside.empty()) names.push_back(name);
    for (const std::string& file : inside) names.push_back(name + "/" + file);
  }
  std::ranges::sort(names);
  for (std::string& name : names) name = shown_name(name);
  return names;
}

// Whether `folder` (logs/ or userdata/) holds write probes a killed start
// left, and nothing else.
bool holds_only_write_probes(const RootFs& in, std::string_view folder) {
  auto logs = in.open_dir(in.root() / folder);
  if (!logs) return false;
  auto entries = zav_launcher_platform::list_at(logs->get());
  if (!entries || entries->empty()) return false;
  return std::ranges::all_of(*entries, [&](const zav_launcher_platform::ListedName& entry) {
    return is_write_probe_name(entry.name) &&
           could_be_launchers(*logs, entry.name, OwnMade::kEmptyFile);
  });
}

// Such folders go: their probes, then each folder once empty.
void remove_write_probes_folders(const RootFs& in) {
  for (std::string_view folder : kProbedFolders) {
    if (!holds_only_write_probes(in, folder)) continue;
    auto probed = in.open_dir(in.root() / folder);
    if (!probed) continue;
    if (auto entries = zav_launcher_platform::list_at(probed->get())) {
      for (const auto& entry : *entries)
        remove_if_launchers(*probed, entry.name, OwnMade::kEmptyFile);
    }
    if (auto top = in.open_dir(in.root()))
      (void)zav_launcher_platform::remove_folder_at(top->get(), std::string(folder));
  }
}

}  // namespace

std::expected<bool, CoreError> remove_installation(const fs::path& root) {
  // Opened once: the state is read, the lock taken and every entry removed
  // from this one handle, so a folder swapped for a link meanwhile loses the
  // link, never what it points to.
  auto opened = open_installed_root(root);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const RootFs& in = *opened;
  // The document alone: a removal cut short after trust/ went still has the
  // state file, and the next one must get past it to finish.
  auto loaded = load_state_document(in);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::string& registry_key = loaded->registry_key;
  // A key the launcher may not delete is refused before any file goes, so a
  // refused removal leaves a whole installation behind, not half of one.
  if (!registry_key_deletable(registry_key)) {
    // Refused without a change; the refusal carries the registry layer's text.
    if (auto refused = delete_client_registry_key(registry_key); !refused) {
      return std::unexpected(std::move(refused.error()));
    }
  }

  auto lock = lock_open_root(in);
  if (!lock) {
    if (auto named = name_another_users_entry(in, lock.error(), kUninstallerName)) {
      return std::unexpected(std::move(*named));
    }
    return std::unexpected(std::move(lock.error()));
  }
  // Nothing is taken from under a running client; a start that comes later
  // finds the lock held.
  if (auto idle = refuse_while_game_runs(in); !idle) {
    release_root_lock(std::move(*lock));
    return std::unexpected(std::move(idle.error()));
  }
  auto fail = [&](const fs::path& path, IoError&& error) -> std::unexpected<CoreError> {
    release_root_lock(std::move(*lock));
    // An entry a run under another account left is named with what to do.
    if (auto named = another_users_entry_error(in, path, error, kUninstallerName)) {
      return std::unexpected(std::move(*named));
    }
    return std::unexpected(path_io_error(path, std::move(error)));
  };
  for (std::string_view name : kRemovedRootEntries) {
    const fs::path path = root / name;
    if (name == "state.json.tmp") {
      // Only an unfinished save of the launcher's; the player's entry of
      // that name stays, and keeps the root.
      if (auto top = in.open_dir(root)) remove_if_launchers(*top, name, OwnMade::kFile);
      continue;
    }
    IoResult<void> removed;
    if (name == "logs" || name == "trust") {
      removed = remove_launcher_files(in, name, *loaded);
    } else if (name == "userdata") {
      removed = remove_players_folder(in);
    } else {
      removed = in.remove(path);
    }
    if (!removed) return fail(path, std::move(removed.error()));
  }
  // The key goes while state.json still names it: a removal stopped before
  // this point finds it again, one stopped after finds it gone.
  if (auto deleted = delete_client_registry_key(registry_key); !deleted) {
    release_root_lock(std::move(*lock));
    return std::unexpected(std::move(deleted.error()));
  }
  const fs::path state = state_json_path(root);
  if (auto removed = in.remove(state); !removed) return fail(state, std::move(removed.error()));
  // Last, and while still held: a command that takes a new lock file from
  // here on finds nothing of this installation left to lose, and one that
  // opened this file a moment ago finds, once it has the lock, that it is no
  // longer the root's lock.
  remove_held_lock_file(in, std::move(*lock));
  return remove_root_folder(root);
}

bool remove_emptied_root(const fs::path& root) {
  auto opened = RootFs::open(root);
  if (!opened) return false;
  const RootFs& in = *opened;
  // Anything of the launcher's but the lock file is an installation, or what
  // is left of one, that only its own commands may touch; a logs/ holding
  // nothing but the write probes of a killed start is the launcher's own.
  auto only_lock_file_left = [&] {
    for (std::string_view name : kRootEntries) {
      if (std::ranges::find(kProbedFolders, name) != std::end(kProbedFolders) &&
          holds_only_write_probes(in, name)) {
        continue;
      }
      if (name != "launcher.lock" && in.exists(root / name)) return false;
    }
    return true;
  };
  if (!only_lock_file_left()) return false;
  if (in.exists(root / "launcher.lock")) {
    // Held by a command that may be installing here: it stays.
    auto lock = lock_open_root(in);
    if (!lock) return false;
    // Looked at again under the lock: a command that held it meanwhile may
    // have installed here.
    if (!only_lock_file_left()) {
      release_root_lock(std::move(*lock));
      return false;
    }
    remove_write_probes_folders(in);
    remove_held_lock_file(in, std::move(*lock));
  }
  remove_write_probes_folders(in);
  return remove_root_folder(root);
}

std::string kept_files_text(std::string_view root_text, const fs::path& root) {
  std::string text = "Other files in " + std::string(root_text) + " were kept";
  if (auto in = RootFs::open(root)) {
    auto names = kept_entries(*in);
    if (names && !names->empty()) text += ": " + first_names(*names);
  }
  return text + ".";
}

}  // namespace zav_launcher
