#include "zav-launcher/state/housekeeping.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <vector>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/disk_space.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/state/own_entry.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-launcher/state/state_store.h"
#include "zav-portable/saturating.h"
#include "zav-portable/text.h"
#include "zav-release/minisign.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

// Accepted whatever they hold: the player's own folder.
constexpr std::array<std::string_view, 1> kAlwaysAccepted{"userdata"};
// Accepted while they hold nothing but what the launcher writes there.
constexpr std::array<std::string_view, 2> kFilledByTheLauncher{"logs", "trust"};
constexpr std::array<std::string_view, 4> kAcceptedWhenEmpty{"meta", "staging", "versions",
                                                             "downloads"};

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

// Whether the entry `raw` of the folder `dir` (logs/ or trust/) is a file
// the launcher writes there, by its name and by what stands at it.
bool is_launchers_file_at(const zav_launcher_platform::Folder& dir, std::string_view folder,
                          const std::string& raw) {
  const std::string name = name_text(fs::path(raw));
  if (!is_launcher_file(folder, name)) return false;
  return could_be_launchers(dir, raw,
                            is_write_probe_name(name) ? OwnMade::kEmptyFile : OwnMade::kFile);
}

// Whether the folder lists and every entry in it is one the launcher writes
// there (logs/ or trust/).
bool holds_only_launcher_files(
    const zav_launcher_platform::SysResult<zav_launcher_platform::Folder>& dir,
    std::string_view folder) {
  if (!dir) return false;
  auto entries = dir->list();
  if (!entries) return false;
  return std::ranges::all_of(*entries, [&](const zav_launcher_platform::FolderEntry& entry) {
    return is_launchers_file_at(*dir, folder, entry.name);
  });
}

// The root entry `name`, whose folder (when it is one) `open_folder` opens
// and which `could_be` judges as one the launcher may have made.
template <typename Open, typename Judge>
bool accepted_root_entry(std::string_view name, const Open& open_folder, const Judge& could_be) {
  for (std::string_view accepted : kAlwaysAccepted) {
    if (name == accepted) return true;
  }
  // Only what the launcher could have left there: a lock file, and the empty
  // folder the lock clears, or an unfinished state save.
  if (name == "launcher.lock") return could_be(OwnMade::kFile) || lists_empty(open_folder());
  if (name == "state.json.tmp") return could_be(OwnMade::kFile);
  for (std::string_view accepted : kFilledByTheLauncher) {
    if (name == accepted) return holds_only_launcher_files(open_folder(), name);
  }
  for (std::string_view accepted : kAcceptedWhenEmpty) {
    if (name == accepted) return lists_empty(open_folder());
  }
  return false;
}

// How much of launcher.log is searched: the install's line comes first in a
// log the launcher began.
constexpr std::size_t kLogHeadBytes = 65536;

enum class TrustKey { kAbsent, kMatches, kOther };

// trust/minisign.pub against the key line install is given: one that cannot
// be read, is no key or names another key is someone else's.
TrustKey trust_key_against(const zav_launcher_platform::Folder& root, std::string_view key_line) {
  auto trust = root.open_folder("trust");
  if (!trust)
    return trust.error() == std::errc::no_such_file_or_directory ? TrustKey::kAbsent
                                                                 : TrustKey::kOther;
  auto text = read_file_capped_at(trust->get(), "minisign.pub", "minisign.pub", kTrustKeyMaxBytes);
  if (!text) return text.error().is_not_found() ? TrustKey::kAbsent : TrustKey::kOther;
  if (!is_valid_utf8(*text)) return TrustKey::kOther;
  auto key = zav_release::parse_public_key_text(*text);
  return key && key->line == key_line ? TrustKey::kMatches : TrustKey::kOther;
}

bool holds_state_document(const zav_launcher_platform::Folder& root) {
  auto bytes = read_file_capped_at(root.get(), "state.json", "state.json", kStateMaxBytes);
  return bytes && zav_release::read_strict<State>(*bytes).has_value();
}

// "{unix seconds} {text}" with one of the install's own texts.
bool is_install_log_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return false;
  if (!zav_portable::parse_digits(line.substr(0, space))) return false;
  const std::string_view text = line.substr(space + 1);
  return text.starts_with(kInstalledLogText) || text.starts_with(kResetLogText);
}

bool holds_install_log_line(const zav_launcher_platform::Folder& root) {
  auto logs = root.open_folder("logs");
  if (!logs) return false;
  auto file = logs->open_read("launcher.log");
  if (!file) return false;
  auto head = file->read_up_to(kLogHeadBytes);
  if (!head) return false;
  std::string_view rest = *head;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (is_install_log_line(rest.substr(0, end))) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The files a start killed while it tried the player's folders leaves there
// under the probe's name. Only files: a folder of that name is no probe.
void remove_write_probes(const RootFs& in) {
  for (std::string_view folder : {"userdata", "logs"}) {
    auto dir = in.open_dir(in.root() / folder);
    if (!dir) continue;
    auto entries = zav_launcher_platform::list_at(dir->get());
    if (!entries) continue;
    for (const auto& entry : *entries) {
      // Only an empty file of this user's with one name is a probe; the
      // player's file of that name stays.
      if (is_write_probe_name(entry.name))
        remove_if_launchers(*dir, entry.name, OwnMade::kEmptyFile);
    }
  }
}

}  // namespace

void sweep_leftovers(const RootFs& in) {
  if (!check_root_links(in)) return;
  const fs::path& root = in.root();
  // Each leftover goes only when it is what the launcher could have left
  // there: a player's folder or link of that name stays.
  if (auto top = in.open_dir(root)) remove_if_launchers(*top, "state.json.tmp", OwnMade::kFile);
  // Listed and removed from the one handle on meta/, which no link redirects.
  auto meta = in.open_sub(root / "meta");
  if (!meta) return;
  auto dir = meta->open_dir(meta->root());
  if (!dir) return;
  auto entries = zav_launcher_platform::list_at(dir->get());
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::string name = name_text(fs::path(entry.name));
    if (auto made = own_leftover("meta", name)) {
      remove_if_launchers(*dir, entry.name, *made);
    } else if (is_broken_channel_cache(*meta, name, entry.name)) {
      (void)meta->remove(meta->root() / entry.name);
    }
  }
  remove_write_probes(in);
}

std::expected<void, CoreError> check_launcher_names(const RootFs& in) {
  auto dir = in.open_dir(in.root());
  if (!dir) return {};
  if (auto state_tmp = check_own_name(*dir, "state.json.tmp", in.root() / "state.json.tmp",
                                      OwnMade::kFile, "temporary file");
      !state_tmp) {
    return state_tmp;
  }
  // A trust that is no folder is the state load's to report.
  auto trust = dir->open_folder("trust");
  if (!trust) return {};
  return check_own_name(*trust, "minisign.pub.tmp", in.root() / "trust" / "minisign.pub.tmp",
                        OwnMade::kFile, "temporary file");
}

std::optional<OwnMade> own_leftover(std::string_view folder, std::string_view name) {
  if (folder == "meta" && name.size() >= 5 && name.starts_with(".tmp-")) return OwnMade::kFolder;
  if (folder == "meta" && name.starts_with("_") && name.ends_with(".tmp")) return OwnMade::kFile;
  if (folder == "downloads" && (name == kLinkProbe || name == kLinkProbeLink)) {
    return OwnMade::kEmptyFile;
  }
  return std::nullopt;
}

bool is_root_entry_name(std::string_view name, const fs::path& path) {
  return accepted_root_entry(
      name, [&] { return zav_launcher_platform::Folder::open(path); },
      [&](OwnMade made) {
        auto parent = zav_launcher_platform::Folder::open(path.parent_path());
        return parent && could_be_launchers(*parent, path.filename(), made);
      });
}

IoResult<bool> has_foreign_entries(const RootFs& in) {
  auto dir = in.open_dir(in.root());
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto entries = dir->list();
  if (!entries) return std::unexpected(IoError::from(entries.error()));
  for (const auto& entry : *entries) {
    // Each folder is opened from the root's handle, never by its path again.
    if (!accepted_root_entry(
            name_text(fs::path(entry.name)), [&] { return dir->open_folder(entry.name); },
            [&](OwnMade made) { return could_be_launchers(*dir, entry.name, made); })) {
      return true;
    }
  }
  return false;
}

bool is_launcher_file(std::string_view folder, std::string_view name) {
  if (folder == "logs") {
    return name == "launcher.log" || is_write_probe_name(name) ||
           (name.size() > std::string_view("phases-.log").size() && name.starts_with("phases-") &&
            name.ends_with(".log"));
  }
  if (folder == "trust") return name == "minisign.pub" || name == "minisign.pub.tmp";
  return false;
}

IoResult<std::vector<std::string>> others_files_in_launcher_folders(const RootFs& in) {
  auto dir = in.open_dir(in.root());
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::vector<std::string> names;
  for (std::string_view folder : kFilledByTheLauncher) {
    auto sub = dir->open_folder(std::string(folder));
    if (!sub) {
      if (sub.error() == std::errc::no_such_file_or_directory) continue;
      // A file or a link of that name is no folder the launcher made.
      if (sub.error() == std::errc::not_a_directory ||
          sub.error() == std::errc::too_many_symbolic_link_levels) {
        names.emplace_back(folder);
        continue;
      }
      return std::unexpected(IoError::from(sub.error()));
    }
    auto entries = sub->list();
    if (!entries) return std::unexpected(IoError::from(entries.error()));
    for (const auto& entry : *entries) {
      if (!is_launchers_file_at(*sub, folder, entry.name)) {
        names.push_back(std::string(folder) + "/" + name_text(fs::path(entry.name)));
      }
    }
  }
  std::ranges::sort(names);
  return names;
}

IoResult<std::vector<zav_launcher_platform::ListedName>> list_root_entries(const RootFs& in) {
  auto dir = in.open_dir(in.root());
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto listed = zav_launcher_platform::list_at(dir->get());
  if (!listed) return std::unexpected(IoError::from(listed.error()));
  return std::move(*listed);
}

std::string first_names(const std::vector<std::string>& names) {
  constexpr std::size_t kNamed = 3;
  std::string named;
  for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) {
    named += (i == 0 ? "" : ", ") + names[i];
  }
  if (names.size() > kNamed) named += " and " + std::to_string(names.size() - kNamed) + " more";
  return named;
}

bool bears_launcher_mark(const RootFs& in, std::optional<std::string_view> key_line) {
  auto dir = in.open_dir(in.root());
  if (!dir) return false;
  return (key_line && trust_key_against(*dir, *key_line) == TrustKey::kMatches) ||
         holds_install_log_line(*dir) || holds_state_document(*dir);
}

FolderShape folder_shape(const RootFs& in, std::optional<std::string_view> key_line) {
  auto foreign = has_foreign_entries(in);
  if (!foreign) return FolderShape::kNew;
  if (!*foreign) {
    // A key install would write over must be its own, or one this
    // installation wrote, as its log says.
    auto dir = in.open_dir(in.root());
    if (key_line && dir && trust_key_against(*dir, *key_line) == TrustKey::kOther &&
        !holds_install_log_line(*dir)) {
      return FolderShape::kOtherFiles;
    }
    return FolderShape::kNew;
  }
  if (!bears_launcher_mark(in, key_line)) return FolderShape::kOtherFiles;
  return in.exists(state_json_path(in.root())) ? FolderShape::kInstallation
                                               : FolderShape::kLostState;
}

bool same_file_content(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  const auto first = sha256_file_hex(*a);
  const auto second = sha256_file_hex(*b);
  return first && second && first->sha256 == second->sha256;
}

std::expected<void, CoreError> check_disk_space(const RootFs& in, std::uint64_t bytes_to_write) {
  // The volume is measured by the root's name: a count of free bytes, which
  // redirects no write.
  auto available = checked_available_bytes(in.root());
  if (!available) {
    return std::unexpected(
        core_error(ErrorClass::kOther, "available space: " + available.error().display()));
  }
  const std::uint64_t need = zav_portable::saturating_add(bytes_to_write, kDiskHeadroomBytes);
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
