#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/state/own_entry.h"

namespace zav_launcher {

// Room kept free on top of what an update still has to write.
inline constexpr std::uint64_t kDiskHeadroomBytes = 268435456;

// Removes what an interrupted command leaves behind: state.json.tmp in the
// root, in meta/ the unfinished cache entries (".tmp-*" folders, "_*.tmp"
// files) and a cached channel pointer that is no file (a pipe, a socket), and
// the write probes of a killed start in userdata/ and logs/. Each goes only
// when it is what the launcher could have left there (could_be_launchers):
// the player's folder, link or file of such a name stays.
// Staging folders and partial downloads stay for the resumption.
// Stops at once when the root holds a link; never fails.
void sweep_leftovers(const RootFs& in);

// The two names of the probe for hard links in downloads/.
inline constexpr std::string_view kLinkProbe = ".zav-link-probe";
inline constexpr std::string_view kLinkProbeLink = ".zav-link-probe-2";

// What the launcher leaves at a name in its folder `folder` (meta or
// downloads) while it works: in meta/ an unfinished release copy
// (".tmp-<release>", a folder of its files) or an unfinished document
// ("_<name>.tmp", a file), in downloads/ the empty link probe; nothing for
// any other name.
std::optional<OwnMade> own_leftover(std::string_view folder, std::string_view name);

// Refuses, with check_own_name's texts, what stands at state.json.tmp or
// trust/minisign.pub.tmp when the launcher could not have made it: run after
// the sweep, before a command writes anything there.
std::expected<void, CoreError> check_launcher_names(const RootFs& in);

// Whether a root entry of this name is one the launcher itself may leave in a
// folder: userdata always; launcher.lock and state.json.tmp while they are
// what the launcher could have made there (launcher.lock also an empty
// folder, which the lock clears); logs and trust while they hold only what
// the launcher writes there (is_launcher_file, each entry judged as
// could_be_launchers judges it); meta, staging, versions and downloads only
// when they list as empty.
bool is_root_entry_name(std::string_view name, const std::filesystem::path& path);

// Whether `name` in the root folder `folder` is one the launcher writes:
// launcher.log, the phase traces (phases-<release>.log) and a start's write
// probe (.write-check-<pid>) in logs, minisign.pub and its temporary in trust.
bool is_launcher_file(std::string_view folder, std::string_view name);

// The files in logs/ and trust/ the launcher does not write there (by name,
// or a name of its own holding what it could not have made there), as
// "logs/<name>", sorted; a file or link named logs or trust is named itself.
// Absent folders hold none.
IoResult<std::vector<std::string>> others_files_in_launcher_folders(const RootFs& in);

// The root's entries, listed from the root's own handle.
IoResult<std::vector<zav_launcher_platform::ListedName>> list_root_entries(const RootFs& in);

// The first three of `names` joined by ", ", then " and {n} more" for the
// rest: how a root's entries are named to the player.
std::string first_names(const std::vector<std::string>& names);

// Whether the folder `in` holds an entry that is_root_entry_name refuses.
// Entries that cannot be read are skipped; a folder that cannot be listed is
// an error.
IoResult<bool> has_foreign_entries(const RootFs& in);

// What a folder proposed as an installation root holds, as install sees it
// before it makes, locks or resets anything there.
enum class FolderShape {
  kNew,           // missing, or nothing a new root may not hold (has_foreign_entries)
  kInstallation,  // state.json and a mark of the launcher's
  kLostState,     // a mark of the launcher's and more than a new root holds, no state.json
  kOtherFiles,    // more than a new root holds and no mark of the launcher's
};

// Whether the folder bears a mark only the launcher leaves: one of the
// install's own lines in logs/launcher.log, a state.json that reads as the
// launcher's state document, or trust/minisign.pub holding `key_line`, the
// key install is given. Names alone prove nothing: logs, downloads or
// versions are everyday folder names, and a minisign key pair in trust/ may
// be the player's own.
bool bears_launcher_mark(const RootFs& in, std::optional<std::string_view> key_line = std::nullopt);

// The shape of the folder `in`. One that cannot be listed is kNew, as one
// that cannot be opened is to its caller: the steps that make and lock the
// root report why it cannot be used. Given the key install writes, a folder
// that would be new but holds another trust/minisign.pub, which no install
// line in its log claims, is kOtherFiles: install never writes over it.
FolderShape folder_shape(const RootFs& in, std::optional<std::string_view> key_line = std::nullopt);

// Two absent paths are the same; one absent path differs; two files are the
// same when their contents are (an unreadable file differs).
bool same_file_content(const std::optional<std::filesystem::path>& a,
                       const std::optional<std::filesystem::path>& b);

// Fails with class low-disk unless the root's volume has `bytes_to_write`
// plus the headroom available ("disk-full" fault point: none is available).
std::expected<void, CoreError> check_disk_space(const RootFs& in, std::uint64_t bytes_to_write);

// "{path}: {error}", class other.
CoreError io_error_at(const std::filesystem::path& path, const IoError& error);

}  // namespace zav_launcher
