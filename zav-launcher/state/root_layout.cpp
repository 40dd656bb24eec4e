#include "zav-launcher/state/root_layout.h"

#include <string>
#include <system_error>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

namespace platform = zav_launcher_platform;

bool is_link_like(const fs::path& path) {
  auto status = platform::entry_status(path, platform::LinkPolicy::kDescribeLink);
  return status && entry_kind(status->type) == EntryKind::kReparse;
}

CoreError link_in_root(const fs::path& path) {
  return core_error(ErrorClass::kVerification,
                    path_display(path) +
                        " is a reparse point (junction or link); the launcher never follows "
                        "links inside its root");
}

}  // namespace

std::expected<fs::path, CoreError> resolve_root(std::string_view root_text) {
  if (root_text.empty()) {
    return std::unexpected(
        core_error(ErrorClass::kOther, "--root: cannot make an empty path absolute"));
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

std::expected<void, CoreError> check_root_links(const fs::path& root) {
  if (is_link_like(root)) return std::unexpected(link_in_root(root));
  // Every entry below is looked at from the root's handle: one lookup of its
  // own name each, never a path walked again.
  auto opened = platform::Folder::open(root);
  if (!opened) return {};
  const platform::Folder& dir = *opened;
  auto link_at = [](const platform::Folder& folder, const fs::path& name) {
    auto status = platform::node_status_at(folder.get(), name);
    return status && entry_kind(status->type) == EntryKind::kReparse;
  };
  for (std::string_view entry : kRootEntries) {
    if (link_at(dir, entry)) return std::unexpected(link_in_root(root / entry));
  }
  if (auto trust = dir.open_folder("trust"); trust && link_at(*trust, "minisign.pub")) {
    return std::unexpected(link_in_root(trust_key_path(root)));
  }
  for (std::string_view folder : {"versions", "staging", "meta", "downloads"}) {
    auto sub = dir.open_folder(folder);
    if (!sub) continue;
    auto entries = sub->list();
    if (!entries) continue;
    for (const platform::FolderEntry& entry : *entries) {
      if (entry_kind(entry.status.type) == EntryKind::kReparse) {
        return std::unexpected(link_in_root(root / folder / entry.name));
      }
    }
  }
  return {};
}

bool root_is_empty(const fs::path& root) {
  auto dir = platform::Folder::open(root, true);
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

fs::path trace_log_path(const fs::path& root, std::string_view release_id) {
  return root / "logs" / ("phases-" + std::string(release_id) + ".log");
}

}  // namespace zav_launcher
