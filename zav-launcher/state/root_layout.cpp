#include "zav-launcher/state/root_layout.h"

#include <optional>
#include <string>
#include <system_error>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-portable/text.h"
#include "zav-release/quoted_form.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

namespace platform = zav_launcher_platform;

bool is_link_like(const fs::path& path) {
  auto status = platform::entry_status(path, platform::LinkPolicy::kDescribeLink);
  return status && entry_kind(status->type) == EntryKind::kReparse;
}

// What the entry is, for the kinds that are neither a file, a folder nor a
// link; none for those.
std::optional<std::string_view> special_kind(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo:
      return "a named pipe (FIFO)";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device node";
    default:
      return std::nullopt;
  }
}

// The cached channel pointer is only a copy: anything but a file at its name
// is no installation problem, and the sweep drops it.
bool is_droppable_cache(std::string_view folder, std::string_view name, fs::file_type type) {
  return folder == "meta" && special_kind(type) &&
         (name.ends_with("_channel.json") || name.ends_with("_channel.json.minisig"));
}

// The refusal of a link inside the root, or as the root itself (the
// player's own way to reach the folder, which is no entry to remove).
std::string root_link_text(const fs::path& path) {
  return path_display(path) +
         " is a reparse point (junction or link); the launcher never follows links inside its "
         "root";
}

}  // namespace

std::expected<fs::path, CoreError> resolve_root(std::string_view root_text) {
  if (root_text.empty()) {
    return std::unexpected(
        core_error(ErrorClass::kOther, "--root: cannot make an empty path absolute"));
  }
  // No player types a line break or another control character into a folder
  // name, and Windows makes no folder of one.
  if (zav_portable::has_control_character(root_text)) {
    return std::unexpected(
        core_error(ErrorClass::kUsage, "--root " + zav_release::quoted_form(root_text) +
                                           " holds a control character, which no folder name "
                                           "may hold; choose another folder"));
  }
  auto made_absolute = platform::absolute_path(fs::path(root_text));
  if (!made_absolute) {
    return std::unexpected(core_error(ErrorClass::kOther,
                                      "--root: " + IoError::from(made_absolute.error()).display()));
  }
  fs::path absolute = made_absolute->lexically_normal();
  // A trailing separator would make the check below follow a link.
  while (!absolute.has_filename() && absolute.has_relative_path())
    absolute = absolute.parent_path();
  if (is_link_like(absolute)) {
    return std::unexpected(
        core_error(ErrorClass::kVerification,
                   path_display(absolute) +
                       " is a reparse point (junction or link); install to a plain directory"));
  }
  return absolute;
}

CoreError special_entry_error(const fs::path& path, fs::file_type type) {
  if (auto kind = special_kind(type)) {
    return core_error(ErrorClass::kVerification,
                      path_display(path) + " is " + std::string(*kind) +
                          ", not a file or folder; the launcher never opens one inside its root: "
                          "remove it");
  }
  return core_error(ErrorClass::kVerification, root_link_text(path) + ": remove it");
}

std::expected<void, CoreError> check_root_itself(const fs::path& root) {
  if (auto own = platform::entry_status(root, platform::LinkPolicy::kDescribeLink);
      own && entry_kind(own->type) == EntryKind::kReparse) {
    if (!special_kind(own->type)) {
      return std::unexpected(core_error(ErrorClass::kVerification, root_link_text(root)));
    }
    return std::unexpected(special_entry_error(root, own->type));
  }
  return {};
}

std::expected<void, CoreError> check_root_links(const RootFs& in) {
  const fs::path& root = in.root();
  if (auto itself = check_root_itself(root); !itself) return itself;
  // Every entry below is looked at from the root's handle: one lookup of its
  // own name each, never a path walked again.
  auto opened = in.open_dir(root);
  if (!opened) return {};
  const platform::Folder& dir = *opened;
  // The kind of a link-like entry at the name, none for anything else.
  auto link_at = [](const platform::Folder& folder,
                    const fs::path& name) -> std::optional<fs::file_type> {
    auto status = platform::node_status_at(folder.get(), name);
    if (!status || entry_kind(status->type) != EntryKind::kReparse) return std::nullopt;
    return status->type;
  };
  for (std::string_view entry : kRootEntries) {
    if (auto type = link_at(dir, entry))
      return std::unexpected(special_entry_error(root / entry, *type));
  }
  if (auto trust = dir.open_folder("trust")) {
    if (auto type = link_at(*trust, "minisign.pub")) {
      return std::unexpected(special_entry_error(trust_key_path(root), *type));
    }
  }
  for (std::string_view folder : {"versions", "staging", "meta", "downloads"}) {
    auto sub = dir.open_folder(folder);
    if (!sub) continue;
    auto entries = sub->list();
    if (!entries) continue;
    for (const platform::FolderEntry& entry : *entries) {
      if (entry_kind(entry.status.type) == EntryKind::kReparse &&
          !is_droppable_cache(folder, entry.name, entry.status.type)) {
        return std::unexpected(special_entry_error(root / folder / entry.name, entry.status.type));
      }
    }
  }
  return {};
}

bool root_is_empty(const RootFs& in) {
  auto dir = in.open_dir(in.root());
  if (!dir) return true;
  auto entries = platform::list_at(dir->get());
  if (!entries) return true;
  for (const platform::ListedName& entry : *entries) {
    if (entry.name != "state.json.tmp" && entry.name != "launcher.lock") return false;
  }
  return true;
}

CoreError other_files_error(const fs::path& root) {
  return core_error(ErrorClass::kUsage, path_display(root) +
                                            " holds other files and no installation; choose an "
                                            "empty or new folder");
}

fs::path state_json_path(const fs::path& root) { return root / "state.json"; }

fs::path trust_key_path(const fs::path& root) { return root / "trust" / "minisign.pub"; }

fs::path version_dir(const fs::path& root, std::string_view release_id) {
  return root / "versions" / release_id;
}

fs::path staging_dir(const fs::path& root, std::string_view release_id) {
  return root / "staging" / release_id;
}

fs::path launcher_log_path(const fs::path& root) { return root / "logs" / "launcher.log"; }

fs::path trace_log_path(const fs::path& root, std::string_view release_id) {
  return root / "logs" / ("phases-" + std::string(release_id) + ".log");
}

namespace {
constexpr std::string_view kWriteProbePrefix = ".write-check-";
}  // namespace

std::string write_probe_name(std::uint32_t process_id) {
  return std::string(kWriteProbePrefix) + std::to_string(process_id);
}

bool is_write_probe_name(std::string_view name) {
  return name.starts_with(kWriteProbePrefix) &&
         zav_portable::parse_digits(name.substr(kWriteProbePrefix.size()), UINT32_MAX).has_value();
}

void restore_player_folders(const RootFs& in) {
  auto state = in.stat(state_json_path(in.root()));
  if (!state || state->kind != EntryKind::kFile) return;
  for (std::string_view name : {"userdata", "logs"}) {
    const fs::path folder = in.root() / name;
    // One that is missing is made by the step that needs it.
    if (auto found = in.stat(folder); found && found->kind == EntryKind::kDirectory) {
      (void)in.create_dirs(folder);
    }
  }
}

std::expected<void, CoreError> check_player_folders(const RootFs& in) {
  for (std::string_view name : {"userdata", "logs"}) {
    const fs::path folder = in.root() / name;
    if (auto found = in.stat(folder); found && found->kind == EntryKind::kFile) {
      return std::unexpected(core_error(
          ErrorClass::kOther, path_display(folder) +
                                  " is a file, not the folder the game needs there; move it "
                                  "elsewhere"));
    }
  }
  return {};
}

}  // namespace zav_launcher
