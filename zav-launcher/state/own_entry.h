#pragma once
// The names the launcher makes for itself inside a root, and what it may
// clear at them: only what it could have made there. Whatever else stands at
// such a name is the player's, or no one's to remove, and stays.

#include <expected>
#include <filesystem>
#include <string_view>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"

namespace zav_launcher {

// What the launcher makes at one of its names.
enum class OwnMade {
  kFile,       // a file it writes (state.json.tmp, trust/minisign.pub.tmp, a log)
  kEmptyFile,  // a start's write probe, which never holds a byte
  kFolder,     // a folder it fills with files of its own (meta/.tmp-<release>)
};

// Whether the entry `name` of `dir` is what the launcher could have made
// where it makes `made`: a regular file with one name, of this user (empty
// for a probe; never where it makes a folder); a folder of this user holding
// nothing but such files at the names the launcher gives them (manifest.json
// and manifest.json.minisig). An absent entry, or one that cannot be looked
// at, is not.
bool could_be_launchers(const zav_launcher_platform::Folder& dir, const std::filesystem::path& name,
                        OwnMade made);

// Nothing when the entry `name` of `dir` is absent or could be the
// launcher's; otherwise why it is not, naming `path` with the remedy:
// a folder with files, a folder where a file belongs or a file where a
// folder does, a link, FIFO, socket
// or device, a file with a second name (a hard link, perhaps to a file
// outside), a probe holding data (class verification), or another user's
// entry ("{path}: Permission denied (os error 13)", class other, which the
// commands name with "it belongs to another user").
// `what` names what the launcher makes there ("temporary file").
std::expected<void, CoreError> check_own_name(const zav_launcher_platform::Folder& dir,
                                              const std::filesystem::path& name,
                                              const std::filesystem::path& path, OwnMade made,
                                              std::string_view what);

// check_own_name, then the entry removed as what it was judged (a file as a
// file, an empty folder as one, a folder of the launcher's files file by
// file): the name is free for the launcher to make its own anew. Whatever
// came to the name meanwhile stays and is named.
std::expected<void, CoreError> clear_own_name(const zav_launcher_platform::Folder& dir,
                                              const std::filesystem::path& name,
                                              const std::filesystem::path& path, OwnMade made,
                                              std::string_view what);

// Why the launcher could not make its own entry at `path`, which it had
// cleared, when its exclusive create met something there (`error`): what
// stands there now, judged and named as check_own_name does it; the create's
// own error ("{path}: {error}") when the rule refuses nothing.
CoreError name_taken_error(const RootFs& in, const std::filesystem::path& path, OwnMade made,
                           std::string_view what, IoError&& error);

// check_own_name for the name of a temporary copy beside a release file
// ("<file>.zav-tmp~"), where the launcher also leaves a sealed (read-only)
// file of this user's that it linked there.
std::expected<void, CoreError> check_temporary_copy(const zav_launcher_platform::Folder& dir,
                                                    const std::filesystem::path& name,
                                                    const std::filesystem::path& path);

// The same for the entry at `path` inside `in`; nothing stands there when
// its folder is missing.
std::expected<void, CoreError> check_temporary_copy(const RootFs& in,
                                                    const std::filesystem::path& path);
// check_temporary_copy, then the entry removed as the file it is: a folder
// that came to the name meanwhile stays, and is named.
std::expected<void, CoreError> clear_temporary_copy(const RootFs& in,
                                                    const std::filesystem::path& path);

// Removes the entry `name` of `dir` when it could be the launcher's; leaves
// anything else as it is. For the sweeps, which never fail.
void remove_if_launchers(const zav_launcher_platform::Folder& dir,
                         const std::filesystem::path& name, OwnMade made);

}  // namespace zav_launcher
