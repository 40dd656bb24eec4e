#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"

namespace zav_launcher {

inline constexpr std::chrono::milliseconds kRenameBudgetMax{30000};

// The system calls a retried rename makes, replaceable in tests.
struct RenameSeam {
  std::function<IoResult<void>(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;

  static const RenameSeam& system();
};

// Renames `from` over `to`. A sharing violation or denied access is retried with
// delays of 50, 100, 200, 400, 800 and then 1000 ms while the elapsed time plus
// the next delay stays within the budget (at most 30 s); each retry adds one to
// rename_retries() and writes the worker line
// "rename-retry attempt={} delay_ms={} path={} error={}". Returns the last error.
IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                 std::chrono::milliseconds budget);
IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                 std::chrono::milliseconds budget, const RenameSeam& seam);

// The same for two paths inside an installation root, reached without
// following a link at any level.
IoResult<void> rename_with_retry(const RootFs& in, const std::filesystem::path& from,
                                 const std::filesystem::path& to, std::chrono::milliseconds budget);

// Puts the folder `from` in the place of `to` inside a root: whatever is at
// `to` is removed, `from` is renamed there with retries within `budget`, and
// the folders that hold both names are flushed, so that the move survives a
// power loss. Every step goes through the root's handles. A failure names
// `to` (removal, rename) or the folder whose flush failed.
std::expected<void, CoreError> replace_folder(const RootFs& in, const std::filesystem::path& from,
                                              const std::filesystem::path& to,
                                              std::chrono::milliseconds budget);

// Process-wide count of rename retries since the process started.
std::uint64_t rename_retries();

}  // namespace zav_launcher
