#include "zav-launcher/report/report_pass.h"

#include <algorithm>
#include <thread>
#include <tuple>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher/core/fatal_error.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/report/consent.h"
#include "zav-launcher/report/crash_evidence.h"
#include "zav-launcher/report/crash_text.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-launcher/state/state_store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using std::chrono::seconds;

constexpr std::uint64_t kWebsiteCaCap = 1048576;
constexpr seconds kPruneInterval{3600};
constexpr seconds kMaxBackoff{3600};
constexpr int kJunkListings = 8;

// FNV-1a over the sorted evidence: stable within the process, which is all a
// comparison with the last pass needs.
std::uint64_t evidence_fingerprint(const std::vector<EvidenceFile>& evidence) {
  std::vector<std::tuple<std::string, std::uint64_t, bool, Clock::rep>> keys;
  for (const auto& file : evidence) {
    keys.emplace_back(file.name, file.size, file.in_hangs,
                      file.modified.time_since_epoch().count());
  }
  std::sort(keys.begin(), keys.end());
  std::uint64_t hash = 1469598103934665603ull;
  auto mix = [&](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  };
  for (const auto& [name, size, hangs, modified] : keys) {
    std::uint64_t length = name.size();
    mix(&length, sizeof length);
    mix(name.data(), name.size());
    mix(&size, sizeof size);
    mix(&hangs, sizeof hangs);
    mix(&modified, sizeof modified);
  }
  return hash;
}

bool spool_has_entries(const fs::path& spool_dir) {
  auto dir = zav_launcher_platform::Folder::open(spool_dir, true);
  if (!dir) return false;
  auto entries = dir->list(1);
  return entries && !entries->empty();
}

// The reading of last-crash.txt, from the cache while the file is unchanged;
// none while it stands as no file (swapped for a link since the scan), which
// is not kept: the text is read again once it stands as a file.
std::optional<CrashTextRead> read_last_crash(const CrashReporter& reporter,
                                             const EvidenceFile& file) {
  {
    std::lock_guard lock(reporter.pass_state->mutex);
    auto& cache = reporter.pass_state->state.last_crash_cache;
    if (cache && cache->modified == file.modified && cache->size == file.size) return cache->result;
  }
  CrashTextRead result;
  if (auto text = read_crash_text_file(file.path)) {
    result = text->pid;
  } else if (stands_as_no_file(file.path)) {
    return std::nullopt;
  }
  std::lock_guard lock(reporter.pass_state->mutex);
  reporter.pass_state->state.last_crash_cache = LastCrashCache{file.modified, file.size, result};
  return result;
}

// The client of a sending pass, or the message that says why there is none.
std::expected<HttpClient, std::string> report_client(const CrashReporter& reporter) {
  HttpLimits limits;
  limits.connect = std::chrono::milliseconds(10000);
  limits.head = std::chrono::milliseconds(60000);
  limits.idle = std::chrono::milliseconds(60000);
  limits.total = std::chrono::milliseconds(30000);
  std::optional<std::string> ca;
  if (reporter.ingest.website_ca) {
    const fs::path& file = *reporter.ingest.website_ca;
    auto bytes = read_file_capped(file, kWebsiteCaCap);
    if (!bytes) return std::unexpected("website CA: " + bytes.error().display());
    ca = file.string();
  }
  auto client = build_http_client(ca, limits);
  if (client) return *client;
  std::string text = client.error().message;
  if (ca) {
    if (text.ends_with(": no certificate"))
      return std::unexpected("website CA contains no certificates");
    // The core's text names the flag and path; the player's log needs the reason.
    std::string prefix = "--ca-cert " + *ca + ": ";
    if (text.starts_with(prefix)) text = text.substr(prefix.size());
    return std::unexpected("website CA: " + text);
  }
  return std::unexpected("report client: " + text);
}

}  // namespace

ReportContextSnapshot copy_report_context(const std::shared_ptr<ReportContext>& context) {
  if (!context) return {};
  std::lock_guard lock(context->mutex);
  return {context->root, context->active_release, context->operation_running};
}

std::chrono::seconds report_backoff(std::uint32_t failures) {
  std::uint32_t n = std::clamp<std::uint32_t>(failures, 1, 7);
  return std::min(seconds(60) * (1u << (n - 1)), kMaxBackoff);
}

namespace {

// The client's crash evidence as one pass sees it.
struct PassEvidence {
  // userdata/Errors, opened once from the root's handle without following a
  // link: every file of the pass is reached through this handle, so a link
  // at userdata or Errors leads nowhere.
  std::optional<Folder> errors;
  std::optional<fs::path> errors_dir;  // the held handle's path
  std::vector<EvidenceFile> files;
  std::vector<EvidenceFile> stand_ins;  // dump names held by links and the like
};

// Scans the Errors folder and bounds it, whether or not the player reports
// crashes, but never while a game or worker runs in the root.
PassEvidence bounded_evidence(const CrashReporter& reporter, const ReportContextSnapshot& context,
                              const RootFs* in, Clock::time_point now, PassSummary& summary) {
  PassEvidence evidence;
  if (!in || context.operation_running) return evidence;
  if (auto opened = in->open_dir(fs::path("userdata") / "Errors")) {
    evidence.errors = std::move(*opened);
    evidence.errors_dir = evidence.errors->held_path();
  }
  // Files with dump names that are no dumps are never reported and take no
  // place among the dumps kept. A listing full of them may hide real dumps
  // behind its bound, so the folder is listed again once they are gone.
  for (int round = 0; evidence.errors_dir; ++round) {
    evidence.stand_ins.clear();
    evidence.files = scan_errors_folder(*evidence.errors_dir, &evidence.stand_ins);
    const std::size_t listed = evidence.files.size();
    const std::uint64_t junk = drop_junk_dumps(evidence.files, now);
    summary.removed += junk;
    if (junk == 0 || listed < kMaxEvidenceEntries || round + 1 == kJunkListings) break;
  }
  if (!evidence.files.empty()) {
    auto removed = retain_recent_dumps(evidence.files);
    summary.removed += removed.size();
    std::erase_if(evidence.files, [&](const EvidenceFile& file) {
      return std::find(removed.begin(), removed.end(), file.path) != removed.end();
    });
  }
  prune_kept_markers(reporter.sent_dir, evidence.files);
  return evidence;
}

// True while a back-off holds every send back; otherwise prunes the sent
// folder when an hour has passed since it last was.
bool backing_off(const CrashReporter& reporter, Clock::time_point now) {
  std::lock_guard lock(reporter.pass_state->mutex);
  auto& state = reporter.pass_state->state;
  if (state.backoff_until && now < *state.backoff_until) return true;
  if (!state.last_prune || (now > *state.last_prune && now - *state.last_prune > kPruneInterval)) {
    prune_sent_folder(reporter.sent_dir, now);
    state.last_prune = now;
  }
  return false;
}

bool fingerprint_unchanged(const CrashReporter& reporter, std::uint64_t fingerprint) {
  std::lock_guard lock(reporter.pass_state->mutex);
  return reporter.pass_state->state.evidence_fingerprint == fingerprint;
}

void keep_fingerprint(const CrashReporter& reporter, std::optional<std::uint64_t> fingerprint) {
  std::lock_guard lock(reporter.pass_state->mutex);
  reporter.pass_state->state.evidence_fingerprint = fingerprint;
}

// Every file written at least the settle time ago (whole seconds), none in
// the future.
bool evidence_settled(const std::vector<EvidenceFile>& files, Clock::time_point now) {
  return std::all_of(files.begin(), files.end(), [&](const EvidenceFile& file) {
    return zav_launcher_platform::whole_seconds(file.modified) + kSettleTime.count() <=
               zav_launcher_platform::whole_seconds(now) &&
           file.modified <= now;
  });
}

// The crash items of the evidence that the player agreed to report.
std::vector<CrashItem> consented_items(const CrashReporter& reporter, const Consent& consent,
                                       const PassEvidence& evidence, Clock::time_point now) {
  if (!evidence.errors_dir) return {};
  CrashTextRead text_read;
  std::vector<EvidenceFile> stand_ins = evidence.stand_ins;
  for (const auto& file : evidence.files) {
    if (file.in_hangs || file.name != "last-crash.txt") continue;
    if (auto read = read_last_crash(reporter, file)) {
      text_read = *read;
    } else {
      stand_ins.push_back(file);
    }
  }
  std::vector<CrashItem> items =
      group_crash_items(evidence.files, text_read, now, kSettleTime, stand_ins);
  // Evidence from before the player agreed is never reported.
  if (consent.enabled_at) {
    std::erase_if(items, [&](const CrashItem& item) {
      return zav_launcher_platform::whole_seconds(item.last_modified) < *consent.enabled_at;
    });
  }
  return items;
}

// Hands the spool and the items to the sender with a client of this pass; a
// failed upload backs every later pass off.
void send_and_back_off(const CrashReporter& reporter, const ReportContextSnapshot& context,
                       const Consent& consent, const RootFs* in, const PassEvidence& evidence,
                       const std::vector<CrashItem>& items, Clock::time_point now,
                       const CrashSender& sender, PassSummary& summary) {
  auto client = report_client(reporter);
  if (!client) {
    summary.messages.push_back(client.error());
    return;
  }
  EventCommon common;
  common.install_id = consent.install_id;
  common.release = context.active_release;
  common.environment = reporter.channel;
  common.context = event_tags(reporter, context.root, context.active_release);

  auto sent = sender(reporter, *client, summary, in, evidence.errors_dir, common, items);
  std::lock_guard lock(reporter.pass_state->mutex);
  auto& state = reporter.pass_state->state;
  if (sent) {
    state.failures = 0;
    state.backoff_until.reset();
    return;
  }
  summary.messages.push_back(sent.error().message);
  if (state.failures < UINT32_MAX) ++state.failures;
  seconds delay = report_backoff(state.failures);
  if (sent.error().retry_after) {
    delay = std::max(delay, seconds(static_cast<seconds::rep>(*sent.error().retry_after)));
  }
  if (now <= Clock::time_point::max() - delay) state.backoff_until = now + delay;
}

// The pass in the root `in` (none when it could not be opened).
PassSummary run_pass_in(const CrashReporter& reporter, const ReportContextSnapshot& context,
                        const RootFs* in, Clock::time_point now, const CrashSender& sender) {
  PassSummary summary;
  const PassEvidence evidence = bounded_evidence(reporter, context, in, now, summary);
  auto consent = load_consent(reporter.consent_path);
  if (!consent || !consent->enabled || backing_off(reporter, now)) return summary;

  // Quiet passes end here, before any grouping or lookup in the sent folder.
  const std::uint64_t fingerprint = evidence_fingerprint(evidence.files);
  const bool spool_waiting = spool_has_entries(reporter.spool_dir);
  if (!spool_waiting && fingerprint_unchanged(reporter, fingerprint)) {
    summary.unchanged = true;
    return summary;
  }
  std::vector<CrashItem> items = consented_items(reporter, *consent, evidence, now);
  if (!spool_waiting && items.empty()) {
    if (evidence_settled(evidence.files, now)) keep_fingerprint(reporter, fingerprint);
    return summary;
  }
  keep_fingerprint(reporter, std::nullopt);
  items = select_unreported(
      items, reporter.sent_dir, [&] { return operation_running(reporter); }, summary.removed);
  if (!spool_waiting && items.empty()) return summary;
  send_and_back_off(reporter, context, *consent, in, evidence, items, now, sender, summary);
  return summary;
}

// The pass's messages as one line of the root's log, in the logs folder it
// has.
void log_pass_messages(const RootFs& in, const PassSummary& summary) {
  std::string line = "crash reports: ";
  for (std::size_t i = 0; i < summary.messages.size(); ++i) {
    if (i) line += "; ";
    line += summary.messages[i];
  }
  append_log_line(in, line, LogFolder::kExisting);
}

}  // namespace

PassSummary run_report_pass(const CrashReporter& reporter, const ReportContextSnapshot& context,
                            Clock::time_point now, const CrashSender& sender) {
  // The root, opened once for the pass and its log line. The saved folder may
  // be no installation (one install refused, one it gave back, a lost state):
  // its userdata/Errors is the player's, so only a root whose state loads is
  // scanned, trimmed or logged to.
  std::optional<RootFs> in;
  if (context.root) {
    if (auto root = resolve_root(context.root->string())) {
      if (auto opened = RootFs::open(*root); opened && load_state(*opened)) in = std::move(*opened);
    }
  }
  PassSummary summary = run_pass_in(reporter, context, in ? &*in : nullptr, now, sender);
  if (in && !summary.messages.empty()) log_pass_messages(*in, summary);
  return summary;
}

void ReportWakeChannel::wake() {
  {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  changed_.notify_all();
}

std::optional<bool> ReportWakeChannel::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return pending_ > 0 || senders_ == 0; });
  if (pending_ > 0) {
    pending_ = 0;  // many wake-ups, one pass
    return true;
  }
  if (senders_ == 0) return std::nullopt;
  return false;
}

void ReportWakeChannel::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void ReportWakeChannel::drop_sender() {
  {
    std::lock_guard lock(mutex_);
    --senders_;
  }
  changed_.notify_all();
}

ReportWaker::ReportWaker(std::shared_ptr<ReportWakeChannel> channel)
    : channel_(std::move(channel)) {
  if (channel_) channel_->add_sender();
}
ReportWaker::ReportWaker(const ReportWaker& other) : ReportWaker(other.channel_) {}
ReportWaker& ReportWaker::operator=(const ReportWaker& other) {
  if (this != &other) *this = ReportWaker(other);
  return *this;
}
ReportWaker& ReportWaker::operator=(ReportWaker&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->drop_sender();
    channel_ = std::move(other.channel_);
  }
  return *this;
}
ReportWaker::~ReportWaker() {
  if (channel_) channel_->drop_sender();
}
void ReportWaker::wake() const {
  if (channel_) channel_->wake();
}

void report_worker_thread(CrashReporter reporter, std::shared_ptr<ReportWakeChannel> channel,
                          std::shared_ptr<ReportContext> context, ReportThreadTiming timing,
                          CrashSender sender) {
  auto wait = timing.first_wait;
  for (;;) {
    auto woken = channel->wait(wait);
    if (!woken) return;
    ReportContextSnapshot snapshot = copy_report_context(context);
    run_report_pass(reporter, snapshot, Clock::now(), sender);
    wait = timing.wait;
  }
}

ReportWaker spawn_report_worker(CrashReporter reporter, std::shared_ptr<ReportContext> context,
                                ReportThreadTiming timing, CrashSender sender) {
  reporter.context = context;
  auto channel = std::make_shared<ReportWakeChannel>();
  ReportWaker waker(channel);
  try {
    std::thread(report_worker_thread, std::move(reporter), channel, std::move(context), timing,
                std::move(sender))
        .detach();
  } catch (const std::system_error&) {
    fatal_error("failed to spawn thread");
  }
  return waker;
}

}  // namespace zav_launcher
