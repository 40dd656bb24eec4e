/*
 * Moves files and folders into place and waits out rename failures that may pass. One loop does
 * the retrying: it renames, and while the failure is of a retryable kind and the budget allows, it
 * logs a line, sleeps and tries again with a longer delay. Rename, sleep and clock come from a
 * RenameSeam, so the same loop serves plain paths and a RootFs. replace_folder puts a removal
 * before that loop and folder syncs after it. A process-wide atomic counter adds up the retries.
 */
#include "zav-launcher/fsx/rename_retry.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zav-launcher-platform/rename.h"
#include "zav-launcher/core/worker_lines.h"

namespace zav_launcher {
namespace {

std::atomic<std::uint64_t> g_rename_retries{0};

constexpr std::chrono::milliseconds kFirstDelay{50};
constexpr std::chrono::milliseconds kMaxDelay{1000};

bool is_retryable(const IoError& error) {
  return zav_launcher_platform::classify_rename_error(error.code) !=
         zav_launcher_platform::RenameFailure::kOther;
}

}  // namespace

const RenameSeam& RenameSeam::system() {
  static const RenameSeam seam{
      [](const std::filesystem::path& from, const std::filesystem::path& to) -> IoResult<void> {
        auto result = zav_launcher_platform::rename_replace(from, to);
        if (!result) return std::unexpected(IoError::from(result.error()));
        return {};
      },
      [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); },
      [] { return std::chrono::steady_clock::now(); },
  };
  return seam;
}

IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                 std::chrono::milliseconds budget) {
  return rename_with_retry(from, to, budget, RenameSeam::system());
}

IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                 std::chrono::milliseconds budget, const RenameSeam& seam) {
  budget = std::min(budget, kRenameBudgetMax);
  const auto start = seam.now();
  auto delay = kFirstDelay;
  std::uint64_t attempt = 0;
  for (;;) {
    auto result = seam.rename(from, to);
    if (result) return {};
    if (!is_retryable(result.error())) return result;
    // Counts the coming delay in, so no sleep is begun that would overrun the budget. With 300 ms
    // and renames that take no time, it sleeps 50 and 100, then 150 + 200 exceeds 300 and the
    // third failure is returned. A zero budget still gets one attempt.
    if (seam.now() - start + delay > budget) return result;
    ++attempt;
    g_rename_retries.fetch_add(1);
    emit_line("rename-retry attempt=" + std::to_string(attempt) +
              " delay_ms=" + std::to_string(delay.count()) + " path=" + path_display(to) +
              " error=" + result.error().display());
    seam.sleep(delay);
    // The delays run 50, 100, 200, 400, 800 and then stay at 1000 ms.
    delay = std::min(delay * 2, kMaxDelay);
  }
}

IoResult<void> rename_with_retry(const RootFs& in, const std::filesystem::path& from,
                                 const std::filesystem::path& to,
                                 std::chrono::milliseconds budget) {
  // A copy, so replacing its rename leaves the shared system seam as it is. The lambda holds `in`
  // by reference, which is enough because the seam ends with this call.
  RenameSeam seam = RenameSeam::system();
  seam.rename = [&in](const std::filesystem::path& a,
                      const std::filesystem::path& b) -> IoResult<void> {
    auto renamed = in.rename(a, b);
    // Refused by another user's entry: no wait changes that, so the same
    // text goes back as a failure that is not retried.
    if (!renamed && is_permission_error(renamed.error()) &&
        (another_users_entry(in, a) || another_users_entry(in, b))) {
      // An own error carries only text and no code, and the code is what is_retryable judges by.
      return std::unexpected(IoError::own(renamed.error().display()));
    }
    return renamed;
  };
  return rename_with_retry(from, to, budget, seam);
}

std::expected<void, CoreError> replace_folder(const RootFs& in, const std::filesystem::path& from,
                                              const std::filesystem::path& to,
                                              std::chrono::milliseconds budget) {
  // A directory rename cannot replace a folder that still has entries, so the target goes first;
  // if the rename then fails, the old folder is already gone.
  if (auto removed = in.remove(to); !removed) {
    return std::unexpected(path_io_error(to, std::move(removed.error())));
  }
  if (auto renamed = rename_with_retry(in, from, to, budget); !renamed) {
    return std::unexpected(path_io_error(to, std::move(renamed.error())));
  }
  std::vector<std::filesystem::path> changed{to.parent_path()};
  // A rename alters the entries of both parent folders, so each is synced for the move to last
  // through a crash; a shared parent is synced once.
  if (from.parent_path() != changed.front()) changed.push_back(from.parent_path());
  for (const std::filesystem::path& folder : changed) {
    if (auto synced = in.sync_folder(folder); !synced) {
      return std::unexpected(path_io_error(folder, std::move(synced.error())));
    }
  }
  return {};
}

std::uint64_t rename_retries() { return g_rename_retries.load(); }

}  // namespace zav_launcher
