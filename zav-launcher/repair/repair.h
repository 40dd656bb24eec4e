#pragma once
// repair and rollback, the two commands that work on releases already
// retained in the root; the tunables below let tests shorten the waits the
// product keeps long.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/core/result_object.h"
#include "zav-launcher/fsx/rename_retry.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/net/fetch.h"
#include "zav-launcher/net/http_client.h"

namespace zav_launcher {

// Repair's own options.
struct RepairArgs {
  bool full = false;
  std::optional<std::string> version;
  bool dry_run = false;
  std::uint64_t max_kbps = 0;
};

// `root` exists; run_cli holds launcher.lock exclusively.
std::expected<void, CoreError> repair(const RootFs& in, const RepairArgs& args,
                                      ResultObject& result);

// `root` exists; run_cli holds launcher.lock exclusively.
std::expected<void, CoreError> rollback(const RootFs& in, const std::optional<std::string>& to,
                                        ResultObject& result);

// The waits of one repair: renames retried while the game holds a file, the
// HTTP client's time limits and the pauses between download attempts.
struct RepairTuning {
  std::chrono::milliseconds rename_budget = kRenameBudgetMax;
  HttpLimits http_limits{};
  RetryPolicy retry{};
};

// repair with explicit waits; repair() uses the defaults.
std::expected<void, CoreError> repair_with(const RootFs& in, const RepairArgs& args,
                                           ResultObject& result, const RepairTuning& tuning);

// The step of the download progress lines of a repair.
inline constexpr std::uint64_t kRepairProgressStep = 67108864;

}  // namespace zav_launcher
