#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/core/result_object.h"
#include "zav-launcher/fsx/root_fs.h"

namespace zav_launcher {

// play's refusal while a client runs from the root's releases, in the
// launcher window's words.
inline constexpr std::string_view kGameRunningText =
    "Only one game can run at a time. Play is available again once it is closed.";

// The refusal above (class locked) while a client runs from the root's
// releases, else nothing. Every command that changes the root asks, holding
// its lock: a client started later has to wait for that lock.
std::expected<void, CoreError> refuse_while_game_runs(const RootFs& in);

// How long a plain start waits for another start to get its client running
// before it is refused with kGameRunningText.
inline constexpr std::chrono::milliseconds kStartLockWait{15000};

// `root` exists; no lock is held (play takes its own).
std::expected<void, CoreError> play(const std::filesystem::path& root, bool launch_check,
                                    std::uint64_t seconds, ResultObject& result,
                                    std::chrono::milliseconds start_wait = kStartLockWait);
// The same in the root already open as `in`.
std::expected<void, CoreError> play(const RootFs& in, bool launch_check, std::uint64_t seconds,
                                    ResultObject& result,
                                    std::chrono::milliseconds start_wait = kStartLockWait);

}  // namespace zav_launcher
