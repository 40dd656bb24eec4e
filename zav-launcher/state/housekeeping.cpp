#include "zav-launcher/state/housekeeping.h"

#include <array>
#include <string>
#include <system_error>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/saturating.h"
#include "zav-launcher/fsx/disk_space.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/state/root_layout.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kAlwaysAccepted{"logs", "trust", "userdata",
                                                          "launcher.lock", "state.json.tmp"};
constexpr std::array<std::string_view, 4> kAcceptedWhenEmpty{"meta", "staging", "versions",
                                                             "downloads"};

bool is_meta_leftover(std::string_view name) {
  return (name.size() >= 5 && name.starts_with(".tmp-")) ||
         (name.starts_with("_") && name.ends_with(".tmp"));
}

// The cached channel pointer or its signature as anything but a file (a
// pipe, a socket): only a copy, so it goes and the next update writes it anew.
bool is_broken_channel_cache(const RootFs& meta, std::string_view name, const std::string& raw) {
  if (!name.ends_with("_channel.json") && !name.ends_with("_channel.json.minisig")) return false;
  auto info = meta.stat(meta.root() / raw);
  return info && info->kind == EntryKind::kReparse;
}

bool lists_empty(const zav_launcher_platform::SysResult<zav_launcher_platform::Folder>& dir) {
  if (!dir) return false;
  auto entries = dir->list(1);
  return entries && entries->empty();
}

// The root entry `name`, whose folder (when it is one) `open_folder` opens.
template <typename Open>
bool accepted_root_entry(std::string_view name, const Open& open_folder) {
  for (std::string_view accepted : kAlwaysAccepted) {
    if (name == accepted) return true;
  }
  for (std::string_view accepted : kAcceptedWhenEmpty) {
    if (name == accepted) return lists_empty(open_folder());
  }
  return false;
}

}  // namespace

void sweep_leftovers(const fs::path& root) {
  if (!check_root_links(root)) return;
  const RootFs in(root);
  (void)in.remove(root / "state.json.tmp");
  // Listed and removed from the one handle on meta/, which no link redirects.
  auto meta = in.open_sub(root / "meta");
  if (!meta) return;
  auto dir = meta->open_dir(meta->root());
  if (!dir) return;
  auto entries = zav_launcher_platform::list_at(dir->get());
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::string name = name_text(fs::path(entry.name));
    if (is_meta_leftover(name) || is_broken_channel_cache(*meta, name, entry.name)) {
      (void)meta->remove(meta->root() / entry.name);
    }
  }
}

bool is_root_entry_name(std::string_view name, const fs::path& path) {
  return accepted_root_entry(name, [&] { return zav_launcher_platform::Folder::open(path); });
}

IoResult<bool> has_foreign_entries(const fs::path& folder) {
  auto dir = zav_launcher_platform::Folder::open(folder, true);
  if (!dir) return std::unexpected(IoError::from(dir.error()));
  auto entries = dir->list();
  if (!entries) return std::unexpected(IoError::from(entries.error()));
  for (const auto& entry : *entries) {
    // Each folder is opened from the root's handle, never by its path again.
    if (!accepted_root_entry(name_text(fs::path(entry.name)),
                             [&] { return dir->open_folder(entry.name); })) {
      return true;
    }
  }
  return false;
}

bool same_file_content(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  const auto first = sha256_file_hex(*a);
  const auto second = sha256_file_hex(*b);
  return first && second && first->sha256 == second->sha256;
}

std::expected<void, CoreError> check_disk_space(const fs::path& root,
                                                std::uint64_t bytes_to_write) {
  auto available = checked_available_bytes(root);
  if (!available) {
    return std::unexpected(
        core_error(ErrorClass::kOther, "available space: " + available.error().display()));
  }
  const std::uint64_t need =
      zav_launcher_platform::saturating_add(bytes_to_write, kDiskHeadroomBytes);
  if (*available >= need) return {};
  return std::unexpected(core_error(
      ErrorClass::kLowDisk, "low disk: " + std::to_string(*available) + " bytes available, " +
                                std::to_string(bytes_to_write) + " bytes to write + " +
                                std::to_string(kDiskHeadroomBytes) + " headroom needed"));
}

CoreError io_error_at(const fs::path& path, const IoError& error) {
  return context_error(path, error);
}

}  // namespace zav_launcher
