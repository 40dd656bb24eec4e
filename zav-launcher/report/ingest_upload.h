#pragma once
// One report pass's upload: the spooled launcher events first, then up to
// five client crashes with their dumps when the website asks for them. The
// consent file is read again before everything new that would be sent.

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/net/http_client.h"
#include "zav-launcher/report/crash_item.h"
#include "zav-launcher/report/crash_reporter.h"
#include "zav-launcher/report/event.h"
#include "zav-launcher/report/ingest.h"
#include "zav-launcher/report/pass_summary.h"

namespace zav_launcher {

inline constexpr std::size_t kCrashItemsPerPass = 5;
inline constexpr std::uint64_t kSpoolEventCap = 61440;

// True while the window runs a worker; false for a reporter without a context.
bool operation_running(const CrashReporter& reporter);

std::expected<void, IngestFailure> send_crash_report(
    const CrashReporter& reporter, const HttpClient& client, PassSummary& summary,
    const RootFs* root, const std::optional<std::filesystem::path>& errors_dir,
    const EventCommon& common, const std::vector<CrashItem>& items);

}  // namespace zav_launcher
