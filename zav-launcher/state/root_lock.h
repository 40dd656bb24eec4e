#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "zav-launcher-platform/file_lock.h"
#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/root_fs.h"

namespace zav_launcher {

// Owns the lock on the root's launcher.lock until released or destroyed (or
// the process ends). Not inherited by child processes.
using RootLock = zav_launcher_platform::FileLock;

// Takes the root's lock without waiting: exclusive for commands that change the
// root, shared for a plain start. A conflict fails with "another zav-launcher
// holds launcher.lock" (class locked).
std::expected<RootLock, CoreError> acquire_root_lock(const std::filesystem::path& root,
                                                     bool shared);

void release_root_lock(RootLock&& lock);

// Releases the lock of a command that failed, taken in the root `in`. A lock file this run made
// goes too, so that a refused folder keeps exactly the entries it held: removed only while held
// exclusively (a shared lock is made exclusive first, or the file stays) and only when it is still
// the file at the lock's name.
void release_failed_root_lock(const RootFs& in, RootLock&& lock);

// The root of a command that changes it: locked, and open (not following a
// link in its name) through the handle the lock was taken in. Every file
// operation of the command starts from `in`.
struct LockedRoot {
  RootLock lock;
  RootFs in;
};

// An exclusive acquire followed by the fault point "lock".
std::expected<LockedRoot, CoreError> lock_root(const std::filesystem::path& root);

// The root of a command that locks it, opened (not following a link in its
// name) as lock_root opens it, and refused in its words.
std::expected<RootFs, CoreError> open_root_to_lock(const std::filesystem::path& root);

// An exclusive acquire in a root already open, followed by the fault point
// "lock": for a command that gave its first lock back and takes one again.
std::expected<RootLock, CoreError> lock_open_root(const RootFs& in);
// A shared acquire in a root already open, for a plain start of the client
// (no fault point).
std::expected<RootLock, CoreError> lock_open_root_shared(const RootFs& in);

// Whether an empty folder of this user's stands at launcher.lock, which the
// lock clears: a command that changes nothing works without the lock there.
bool lock_name_holds_empty_folder(const RootFs& in);

// For a command that takes no lock: refuses what stands at launcher.lock
// when every locking command would refuse it (a folder with files, a link,
// FIFO or socket, a file with a second name, another user's entry), in
// their words. The user's own file, whatever its mode, and an empty folder
// pass: the lock puts them right.
std::expected<void, CoreError> check_lock_name(const RootFs& in);

// The install's own log texts, by which a root that lost its state is known:
// "installed channel {channel} from {base URL}" and the reset's line.
inline constexpr std::string_view kInstalledLogText = "installed channel ";
inline constexpr std::string_view kResetLogText =
    "install --reset: removed everything except userdata/";

// Whether append_log_line may make the logs folder: a caller that only adds
// to an installation's log leaves a root without one as it is.
enum class LogFolder { kCreate, kExisting };

// Appends "{unix seconds} {text}\n" to logs/launcher.log, creating the file
// and, unless told otherwise, the folder when missing. Never fails: a line
// that cannot be written is lost.
void append_log_line(const RootFs& in, std::string_view text,
                     LogFolder folder = LogFolder::kCreate);

}  // namespace zav_launcher
