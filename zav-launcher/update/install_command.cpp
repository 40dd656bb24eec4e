// install: binds a root to a publisher's trust, lays it out when fresh, and
// then runs the update with the lock it took itself.

#include "zav-launcher/update/install_command.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/launch/play.h"
#include "zav-launcher/net/http_client.h"
#include "zav-launcher/net/url.h"
#include "zav-launcher/state/atomic_write.h"
#include "zav-launcher/state/housekeeping.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-launcher/state/state_store.h"
#include "zav-launcher/update/update_command.h"
#include "zav-release/minisign.h"
#include "zav-release/path.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<void, CoreError>;

// The folders of a fresh root, in the order they are made.
constexpr std::string_view kRootFolders[] = {"trust",     "meta",     "versions", "staging",
                                             "downloads", "userdata", "logs"};

// The root's own entries, which a reset removes. userdata and launcher.lock
// stay; anything else is not the launcher's and stops the reset.
// In the order a reset removes them: the marks that make the folder the
// launcher's (state.json, the log, the trust key) go last, so a reset cut
// short anywhere is still offered again.
constexpr std::string_view kResetRootEntries[] = {
    "meta", "versions", "staging", "downloads", "state.json.tmp", "state.json", "logs", "trust"};

// What install takes from its flags once they have passed every check.
struct CheckedArgs {
  std::string base_url;  // ends with "/"
  std::string key_text;  // the key file as read
  std::string key_line;
  std::optional<fs::path> ca_cert;  // absolute
};

CoreError usage(std::string message) { return core_error(ErrorClass::kUsage, message); }

// Every check that needs nothing of the root; the root is not even created.
std::expected<CheckedArgs, CoreError> check_arguments(const fs::path& root,
                                                      const InstallArgs& args) {
  if (auto length = utf16_len(root); !length) return std::unexpected(std::move(length.error()));
  CheckedArgs checked;
  checked.base_url = with_final_slash(args.base_url);
  if (auto refused = check_base_url(checked.base_url)) {
    return std::unexpected(usage("--base-url " + *refused));
  }
  // Every request goes to the parsed URL: one that does not parse could never be fetched.
  auto url = parse_url(checked.base_url);
  if (!url) return std::unexpected(usage("--base-url cannot be requested: " + url.error()));
  if (auto reason = unservable_base_url(*url)) {
    return std::unexpected(usage("--base-url cannot be requested: " + *reason));
  }
  // The rule a signed pointer's channel must meet: any other name lays out a
  // root that no pointer can ever update.
  if (!zav_release::is_channel_name(args.channel)) {
    return std::unexpected(usage("invalid --channel " + args.channel));
  }
  auto key_text = read_file_capped(args.public_key, kTrustKeyMaxBytes);
  if (!key_text)
    return std::unexpected(path_io_error(args.public_key, std::move(key_text.error())));
  if (!is_valid_utf8(*key_text)) return std::unexpected(usage("--public-key is not UTF-8"));
  auto key = zav_release::parse_public_key_text(*key_text);
  if (!key) return std::unexpected(usage("--public-key: " + key.error().display()));
  checked.key_text = std::move(*key_text);
  checked.key_line = key->line;
  if (args.ca_cert) {
    auto made_absolute = zav_launcher_platform::absolute_path(*args.ca_cert);
    if (args.ca_cert->empty() || !made_absolute) {
      return std::unexpected(
          core_error(ErrorClass::kOther, *args.ca_cert + ": cannot make an empty path absolute"));
    }
    const fs::path absolute = std::move(*made_absolute);
    if (!is_valid_utf8(absolute.string()))
      return std::unexpected(usage("--ca-cert path is not UTF-8"));
    if (auto client = build_http_client(absolute.string()); !client) {
      return std::unexpected(std::move(client.error()));
    }
    checked.ca_cert = absolute;
  }
  return checked;
}

// The nearest folder above the root that holds an installation (state.json
// and trust/): that installation's repair and clean-up would take the new
// root's files for its own.
std::optional<fs::path> enclosing_installation(const fs::path& root) {
  using zav_launcher_platform::LinkPolicy;
  for (fs::path folder = root.parent_path();; folder = folder.parent_path()) {
    auto state =
        zav_launcher_platform::entry_status(folder / "state.json", LinkPolicy::kDescribeLink);
    auto trust = zav_launcher_platform::entry_status(folder / "trust", LinkPolicy::kDescribeLink);
    if (state && state->type == fs::file_type::regular && trust &&
        trust->type == fs::file_type::directory) {
      return folder;
    }
    if (!folder.has_relative_path()) return std::nullopt;
  }
}

CoreError lost_state_error(const fs::path& root) {
  return core_error(
      ErrorClass::kStateCorrupt,
      path_display(root) + " is not empty and has no state.json; only install --reset recovers it");
}

// The root's entries that are neither its own nor kept by a reset, by name,
// and the files in its logs/ and trust/ that the launcher does not write.
IoResult<std::vector<std::string>> entries_beside_root(const RootFs& in) {
  auto listed = list_root_entries(in);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::string> names;
  for (const auto& entry : *listed) {
    const bool own =
        entry.name == "userdata" || entry.name == "launcher.lock" ||
        std::ranges::find(kResetRootEntries, entry.name) != std::end(kResetRootEntries);
    if (!own) names.push_back(name_text(fs::path(entry.name)));
  }
  auto inside = others_files_in_launcher_folders(in);
  if (!inside) return std::unexpected(std::move(inside.error()));
  names.insert(names.end(), inside->begin(), inside->end());
  std::ranges::sort(names);
  return names;
}

// A reset removes only what the launcher made: beside anything else it
// refuses before removing a thing, naming the first few.
Outcome check_reset_removes_only_own(const RootFs& in) {
  const fs::path& root = in.root();
  auto names = entries_beside_root(in);
  if (!names) return std::unexpected(io_error_at(root, names.error()));
  // The player's folder is what a reset keeps, and the layout after it makes
  // anew: a file there would stop the install once everything else is gone.
  if (names->empty()) return check_player_folders(in);
  return std::unexpected(usage(path_display(root) + " holds " + first_names(*names) +
                               ", which the launcher did not make; move them out of " +
                               path_display(root) + " or choose an empty or new folder"));
}

// The refusals that depend on --reset: a root that lost its state is offered
// it, and a reset refuses a root holding more than the launcher's own. A
// shape other than new comes from a folder that opened.
Outcome check_folder_for_reset(const fs::path& root, const IoResult<RootFs>& folder,
                               FolderShape shape, bool reset) {
  if (shape == FolderShape::kLostState && !reset) return std::unexpected(lost_state_error(root));
  if (reset && shape != FolderShape::kNew) return check_reset_removes_only_own(*folder);
  return {};
}

// Removes the root's own entries, links as links, keeping the trust record
// of a reinstall with the same trust. Whatever else the root holds stays.
std::expected<std::optional<TrustFloor>, CoreError> reset_root(const RootFs& in,
                                                               const InstallArgs& args,
                                                               const CheckedArgs& checked) {
  const fs::path& root = in.root();
  // Looked at again under the lock: a file put there since the first look
  // stops the reset as well.
  if (auto own = check_reset_removes_only_own(in); !own) return std::unexpected(own.error());
  auto floor = read_trust_floor(in, args.channel, checked.base_url, checked.key_line);
  for (std::string_view name : kResetRootEntries) {
    const fs::path path = root / name;
    if (auto removed = in.remove(path); !removed) {
      return std::unexpected(io_error_at(path, removed.error()));
    }
  }
  append_log_line(in, kResetLogText);
  return floor;
}

// launcher.log as a fresh layout found it, when it was there: the lines the
// install appends are cut off again by a take-back.
struct LogAsFound {
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// What a fresh layout changed, for its take-back: the entries it made that
// were not there before, in the order they go (state.json first, so a
// take-back cut short leaves a folder a plain install takes again), the log
// it appended to, and the times of the logs and trust folders it found.
struct MadeLayout {
  std::vector<fs::path> entries;
  std::optional<LogAsFound> log;
  std::vector<std::pair<std::string_view, std::chrono::system_clock::time_point>> folder_times;
};

// The take-back of a layout not yet made: state.json, and launcher.log when
// there is none, to remove; the log's length and the folders' times as found.
MadeLayout layout_as_found(const RootFs& in) {
  const fs::path& root = in.root();
  MadeLayout made{{state_json_path(root)}, std::nullopt, {}};
  if (auto dir = in.open_dir(root)) {
    for (std::string_view name : {"logs", "trust"}) {
      auto found = zav_launcher_platform::node_status_at(dir->get(), name);
      if (found && found->type == fs::file_type::directory) {
        made.folder_times.emplace_back(name, found->modified);
      }
    }
  }
  const fs::path log_path = launcher_log_path(root);
  if (auto log = in.open_read(log_path)) {
    if (auto found = zav_launcher_platform::node_status(*log)) {
      made.log = LogAsFound{found->size, found->modified};
    }
  } else if (log.error().is_not_found()) {
    made.entries.push_back(log_path);
  }
  return made;
}

// Lays out a root whose folder install has accepted: the folders, the key
// and a new state.
std::expected<MadeLayout, CoreError> lay_out_root(const RootFs& in, const InstallArgs& args,
                                                  const CheckedArgs& checked,
                                                  const std::optional<TrustFloor>& floor) {
  const fs::path& root = in.root();
  MadeLayout made = layout_as_found(in);
  const fs::path key_path = trust_key_path(root);
  if (!in.exists(key_path)) made.entries.push_back(key_path);
  for (std::string_view name : kRootFolders) {
    const fs::path folder = root / name;
    if (!in.exists(folder)) made.entries.push_back(folder);
    if (auto made_folder = in.create_dirs(folder); !made_folder) {
      return std::unexpected(io_error_at(folder, made_folder.error()));
    }
  }
  // A key file already holding these very bytes stays as it is: written
  // again it would only change its time.
  auto key_found = read_file_capped(in, key_path, kTrustKeyMaxBytes);
  if (!key_found || *key_found != checked.key_text) {
    if (auto written = write_file_atomic(in, key_path.string() + ".tmp", key_path, checked.key_text,
                                         std::nullopt);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  State state;
  state.channel = args.channel;
  state.base_url = checked.base_url;
  state.public_key = checked.key_line;
  if (checked.ca_cert) state.ca_cert = checked.ca_cert->string();
  state.client_args = args.client_args;
  state.registry_key = args.registry_key;
  if (floor) {
    state.accepted = floor->accepted;
    state.trust_origin = floor->trust_origin;
  }
  if (auto saved = save_state(in, state, std::nullopt); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  append_log_line(in, std::string(kInstalledLogText) + args.channel + " from " + checked.base_url);
  return made;
}

std::expected<MadeLayout, CoreError> install_fresh(const RootFs& in, const InstallArgs& args,
                                                   const CheckedArgs& checked,
                                                   const std::optional<TrustFloor>& floor) {
  const fs::path& root = in.root();
  if (auto foreign = has_foreign_entries(in); !foreign) {
    return std::unexpected(io_error_at(root, foreign.error()));
  }
  switch (folder_shape(in, checked.key_line)) {
    case FolderShape::kNew:
      break;
    case FolderShape::kOtherFiles:
      return std::unexpected(other_files_error(root));
    case FolderShape::kInstallation:
    case FolderShape::kLostState:
      return std::unexpected(lost_state_error(root));
  }
  return lay_out_root(in, args, checked, floor);
}

// A removal cut short after the trust key left only the state of an
// installation whose files are gone: install lays the root out again over
// it, with the trust record of a reinstall with the same trust. The player's
// files the removal kept stay, as they did beside the installation.
std::expected<MadeLayout, CoreError> install_over_cut_short_removal(const RootFs& in,
                                                                    const InstallArgs& args,
                                                                    const CheckedArgs& checked) {
  auto floor = read_trust_floor(in, args.channel, checked.base_url, checked.key_line);
  return lay_out_root(in, args, checked, floor);
}

// A first install this launcher cannot carry out in this folder (its
// releases' paths too long for it) takes back what its layout made and the
// lines it logged, so the folder bears no mark of an installation that never
// was. The folders a new root may hold only empty are emptied again: the
// update may have cached the channel pointer in meta/.
void take_back_layout(const RootFs& in, const MadeLayout& made) {
  for (const fs::path& path : made.entries) (void)in.remove(path);
  if (made.log) {
    if (auto log = in.open_write_existing(launcher_log_path(in.root()))) {
      (void)log->shorten_to(made.log->size);
    }
    if (auto logs = in.open_dir(in.root() / "logs")) {
      (void)zav_launcher_platform::set_modified_at(logs->get(), "launcher.log", made.log->modified);
    }
  }
  for (std::string_view name : {"meta", "staging", "versions", "downloads"}) {
    const fs::path folder = in.root() / name;
    auto dir = in.open_dir(folder);
    if (!dir) continue;
    auto entries = zav_launcher_platform::list_at(dir->get());
    if (!entries) continue;
    for (const auto& entry : *entries) (void)in.remove(folder / entry.name);
  }
  // Last, once nothing in them changes any more.
  if (auto dir = in.open_dir(in.root())) {
    for (const auto& [name, modified] : made.folder_times) {
      (void)zav_launcher_platform::set_modified_at(dir->get(), name, modified);
    }
  }
}

// The flags whose recorded values differ, in the order the refusal names them.
std::vector<std::string> differing_flags(const State& state, const InstallArgs& args,
                                         const CheckedArgs& checked) {
  std::vector<std::string> names;
  if (state.public_key != checked.key_line) names.push_back("--public-key");
  if (state.channel != args.channel) names.push_back("--channel");
  if (state.base_url != checked.base_url) names.push_back("--base-url");
  std::optional<fs::path> recorded;
  if (state.ca_cert) recorded = fs::path(*state.ca_cert);
  if (!same_file_content(recorded, checked.ca_cert)) names.push_back("--ca-cert");
  if (state.client_args != args.client_args) names.push_back("--client-args");
  if (state.registry_key != args.registry_key) names.push_back("--registry-key");
  return names;
}

bool state_present(const RootFs& in) { return in.exists(state_json_path(in.root())); }

// Everything install does under the lock; `took_back` tells that it took
// back a fresh layout.
Outcome install_locked(const RootFs& in, const InstallArgs& args, const CheckedArgs& checked,
                       bool reset, const RunOptions& options, ResultObject& result,
                       bool& took_back) {
  std::optional<TrustFloor> floor;
  std::optional<MadeLayout> made;
  if (reset) {
    auto kept = reset_root(in, args, checked);
    if (!kept) return std::unexpected(std::move(kept.error()));
    floor = std::move(*kept);
  }
  sweep_leftovers(in);
  if (auto links = check_root_links(in); !links) return links;

  if (!state_present(in)) {
    auto laid_out = install_fresh(in, args, checked, floor);
    if (!laid_out) return std::unexpected(std::move(laid_out.error()));
    if (!reset) made = std::move(*laid_out);
  } else if (auto loaded = load_state(in); !loaded) {
    if (!removal_cut_short(in) || !load_state_document(in)) {
      return std::unexpected(std::move(loaded.error()));
    }
    auto laid_out = install_over_cut_short_removal(in, args, checked);
    if (!laid_out) return std::unexpected(std::move(laid_out.error()));
    made = std::move(*laid_out);
  } else {
    const auto names = differing_flags(loaded->state, args, checked);
    if (!names.empty()) {
      std::string joined;
      for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
      return std::unexpected(usage("already installed with a different " + joined +
                                   "; use install --reset to change it"));
    }
  }
  Outcome outcome = update(in, options, result);
  if (!outcome && made && outcome.error().error_class == ErrorClass::kUnsupported) {
    take_back_layout(in, *made);
    took_back = true;
  }
  return outcome;
}

// The folder refusals of check_install_root on the folder as opened once
// before the lock; one that did not open (missing, or no folder) is new.
std::expected<FolderShape, CoreError> check_opened_folder(
    const fs::path& root, const IoResult<RootFs>& folder,
    std::optional<std::string_view> key_line = std::nullopt) {
  if (auto enclosing = enclosing_installation(root)) {
    return std::unexpected(usage(path_display(root) + " is inside the installation in " +
                                 path_display(*enclosing) +
                                 "; choose an empty or new folder outside it"));
  }
  // What stands at a name the launcher writes is named itself, before the
  // folder as a whole is judged.
  if (folder) {
    if (auto lock = check_lock_name(*folder); !lock)
      return std::unexpected(std::move(lock.error()));
    if (auto names = check_launcher_names(*folder); !names) {
      return std::unexpected(std::move(names.error()));
    }
  }
  const FolderShape shape = folder ? folder_shape(*folder, key_line) : FolderShape::kNew;
  if (shape == FolderShape::kOtherFiles) return std::unexpected(other_files_error(root));
  return shape;
}

}  // namespace

std::expected<void, CoreError> check_install_root(const fs::path& root,
                                                  std::optional<std::string_view> key_line,
                                                  bool reset) {
  if (auto length = utf16_len(root); !length) return std::unexpected(std::move(length.error()));
  IoResult<RootFs> folder = RootFs::open(root);
  auto shape = check_opened_folder(root, folder, key_line);
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (reset && *shape != FolderShape::kNew) return check_reset_removes_only_own(*folder);
  return {};
}

Outcome install(const fs::path& root, const InstallArgs& args, const RunOptions& options,
                ResultObject& result) {
  auto checked = check_arguments(root, args);
  if (!checked) return std::unexpected(std::move(checked.error()));

  // Before the folder or its lock file is made: a refused folder keeps
  // exactly what it held. The folder, when there is one, is opened once: the
  // checks look at it and the lock is taken in it.
  IoResult<RootFs> folder = RootFs::open(root);
  auto shape = check_opened_folder(root, folder, checked->key_line);
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (auto fits = check_folder_for_reset(root, folder, *shape, args.reset); !fits) return fits;
  // A folder without the launcher's mark has nothing of the launcher's to
  // reset: what its trust or logs hold may be anyone's.
  const bool reset = args.reset && (*shape != FolderShape::kNew ||
                                    (folder && bears_launcher_mark(*folder, checked->key_line)));

  const bool root_was_missing = !folder && folder.error().is_not_found();
  // The root's own time as found, for a take-back: the lock file and the
  // layout change it.
  std::optional<std::chrono::system_clock::time_point> root_modified;
  if (folder) {
    if (auto dir = folder->open_dir(root)) {
      if (auto found = zav_launcher_platform::node_status_at(dir->get(), ".")) {
        root_modified = found->modified;
      }
    }
  }
  if (auto made = zav_launcher_platform::make_folders(root); !made) {
    return std::unexpected(io_error_at(root, IoError::from(made.error())));
  }
  // A folder made just now is opened as the lock opens a root.
  auto in = folder ? std::expected<RootFs, CoreError>(std::move(*folder)) : open_root_to_lock(root);
  if (!in) return std::unexpected(std::move(in.error()));
  auto lock = lock_open_root(*in);
  if (!lock) return std::unexpected(std::move(lock.error()));
  Outcome outcome = refuse_while_game_runs(*in);
  bool took_back = false;
  if (outcome) {
    restore_player_folders(*in);
    outcome = install_locked(*in, args, *checked, reset, options, result, took_back);
  }
  if (!outcome) release_failed_root_lock(*in, std::move(*lock));
  // Last, once no entry of the root changes any more.
  if (took_back && root_modified) {
    if (auto dir = in->open_dir(in->root())) {
      (void)zav_launcher_platform::set_modified_at(dir->get(), ".", *root_modified);
    }
  }
  // A folder this install made goes again when the install took back its
  // layout; it goes only when empty.
  if (!outcome && root_was_missing && outcome.error().error_class == ErrorClass::kUnsupported) {
    (void)zav_launcher_platform::remove_folder_at(zav_launcher_platform::current_folder(), root);
  }
  return outcome;
}

}  // namespace zav_launcher
