#pragma once
// The crash-report thread: a pass 5 s after start, then every 60 s or when
// the window wakes it. A pass bounds the client's crash evidence, and when
// reporting is on and no back-off applies, sends the spool and what is new.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zav-launcher/report/crash_reporter.h"
#include "zav-launcher/report/ingest_upload.h"
#include "zav-launcher/report/pass_summary.h"

namespace zav_launcher {

// A copy of the window's report context, taken for one pass.
struct ReportContextSnapshot {
  std::optional<std::filesystem::path> root;
  std::optional<std::string> active_release;
  bool operation_running = false;
};

ReportContextSnapshot copy_report_context(const std::shared_ptr<ReportContext>& context);

// The upload step as the pass calls it; tests put a recording fake here.
using CrashSender = std::function<std::expected<void, IngestFailure>(
    const CrashReporter&, const HttpClient&, PassSummary&, const RootFs*,
    const std::optional<std::filesystem::path>&, const EventCommon&,
    const std::vector<CrashItem>&)>;

// 60 s doubled per consecutive failure (the count capped at 7), at most 3600 s.
std::chrono::seconds report_backoff(std::uint32_t failures);

PassSummary run_report_pass(const CrashReporter& reporter, const ReportContextSnapshot& context,
                            std::chrono::system_clock::time_point now,
                            const CrashSender& sender = send_crash_report);

// The wake-up channel. Wake-ups that queue up during a pass count as one; the
// thread ends once every copy of the sending end is gone.
class ReportWakeChannel {
 public:
  void wake();
  // Waits until woken (true, every queued wake-up taken), the time is up
  // (false), or no sender is left (nullopt).
  std::optional<bool> wait(std::chrono::milliseconds timeout);
  void add_sender();
  void drop_sender();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t pending_ = 0;
  std::size_t senders_ = 0;
};

class ReportWaker {
 public:
  ReportWaker() = default;
  explicit ReportWaker(std::shared_ptr<ReportWakeChannel> channel);
  ReportWaker(const ReportWaker& other);
  ReportWaker& operator=(const ReportWaker& other);
  ReportWaker(ReportWaker&&) noexcept = default;
  ReportWaker& operator=(ReportWaker&&) noexcept;
  ~ReportWaker();
  void wake() const;
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  std::shared_ptr<ReportWakeChannel> channel_;
};

struct ReportThreadTiming {
  std::chrono::milliseconds first_wait{5000};
  std::chrono::milliseconds wait{60000};
};

// Runs passes until every waker is gone; logs each pass's messages as
// "crash reports: ..." in the installation's launcher log.
void report_worker_thread(CrashReporter reporter, std::shared_ptr<ReportWakeChannel> channel,
                          std::shared_ptr<ReportContext> context, ReportThreadTiming timing,
                          CrashSender sender);

// Starts the detached crash-report thread and gives its waker.
ReportWaker spawn_report_worker(CrashReporter reporter, std::shared_ptr<ReportContext> context,
                                ReportThreadTiming timing = {},
                                CrashSender sender = send_crash_report);

}  // namespace zav_launcher
