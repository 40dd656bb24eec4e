#pragma once
// The single-instance lock of the windowed launcher and its hand-over to a
// successor. The lock is a flock on "TarvenholtLauncher.lock" in the runtime
// folder, never waited on and never unlinked: its being held is the signal.
// A successor receives the very descriptor through its spawn and adopts it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zav-launcher-platform/file_lock.h"

namespace zav_launcher_platform {

inline constexpr std::string_view kInstanceLockFileName = "TarvenholtLauncher.lock";
inline constexpr const char* kLockHandoverVariable = "ZAV_LAUNCHER_LOCK";
inline constexpr const char* kTrayHandoverVariable = "ZAV_LAUNCHER_TRAY";

// The folder of the lock and the show socket: $XDG_RUNTIME_DIR when it is an
// absolute path, else the launcher data folder.
std::filesystem::path instance_folder(const std::filesystem::path& data_folder);
std::filesystem::path instance_lock_path(const std::filesystem::path& data_folder);

// Owns the lock's descriptor (close-on-exec). Dropping it closes the
// descriptor, which releases the lock unless a successor inherited it.
using InstanceLock = FileLock;

// The lock, none when another process holds it ("already exists"), or the
// system error (the folder or file cannot be made, a link where the file
// should be).
std::expected<std::optional<InstanceLock>, std::error_code> acquire_single_instance(
    const std::filesystem::path& lock_path);

// Whether another process holds the lock, creating nothing: a missing lock
// file (or folder) means no launcher runs. Takes and drops a shared lock, so
// two such queries never see each other.
std::expected<bool, std::error_code> instance_lock_held(const std::filesystem::path& lock_path);

// Adopts the descriptor a predecessor handed over, given as the decimal text
// of ZAV_LAUNCHER_LOCK (an optional "+", unsigned 64-bit). It must be at least
// 3, open on the same file as `lock_path` (device and inode) and hold the lock;
// it is made close-on-exec again. Anything else is an error, and the caller
// falls back to acquire_single_instance.
std::expected<InstanceLock, std::error_code> adopt_inherited_handle(
    std::string_view value, const std::filesystem::path& lock_path);

// Reads an environment variable and removes it from the environment, so a
// hand-over value reaches no later child. Call before any thread starts.
std::optional<std::string> take_environment_variable(const char* name);

}  // namespace zav_launcher_platform
