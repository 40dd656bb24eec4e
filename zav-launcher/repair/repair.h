#pragma once
// repair and rollback, the two commands that work on releases already
// retained in the root. run_cli calls them through cli/commands.h; the
// tunables below let tests shorten the waits the product keeps long.

#include <chrono>
#include <expected>
#include <filesystem>

#include "zav-launcher/cli/commands.h"
#include "zav-launcher/fsx/rename_retry.h"
#include "zav-launcher/net/fetch.h"
#include "zav-launcher/net/http_client.h"

namespace zav_launcher {

// The waits of one repair: renames retried while the game holds a file, the
// HTTP client's time limits and the pauses between download attempts.
struct RepairTuning {
  std::chrono::milliseconds rename_budget = kRenameBudgetMax;
  HttpLimits http_limits{};
  RetryPolicy retry{};
};

// repair with explicit waits; repair() uses the defaults.
std::expected<void, CoreError> repair_with(const std::filesystem::path& root,
                                           const RepairArgs& args, ResultObject& result,
                                           const RepairTuning& tuning);

// The step of the download progress lines of a repair.
inline constexpr std::uint64_t kRepairProgressStep = 67108864;

}  // namespace zav_launcher
