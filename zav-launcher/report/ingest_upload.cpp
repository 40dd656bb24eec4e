#include "zav-launcher/report/ingest_upload.h"

#include <chrono>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/report/client_crash_event.h"
#include "zav-launcher/report/consent.h"
#include "zav-launcher/report/crash_evidence.h"
#include "zav-launcher/report/crash_text.h"
#include "zav-launcher/report/spool.h"
#include "zav-portable/saturating.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

bool reporting_enabled(const CrashReporter& reporter) {
  auto consent = load_consent(reporter.consent_path);
  return consent && consent->enabled;
}

enum class StageEnd { kContinue, kStop };

// Writes the pending-upload record and reads it back; false (and no record)
// when the next pass could not resume from it.
bool keep_pending_upload(const fs::path& record, const PendingUpload& upload) {
  if (write_pending_upload(record, upload)) {
    const auto back = read_pending_upload(record);
    if (back && back->id == upload.id && back->token == upload.token &&
        back->attempts == upload.attempts && back->text_key == upload.text_key) {
      return true;
    }
  }
  (void)zav_launcher_platform::remove_file(record);
  return false;
}

// Stage 1: every spooled event, in path order.
std::expected<void, IngestFailure> send_spool(const CrashReporter& reporter,
                                              const HttpClient& client, PassSummary& summary) {
  for (const auto& file : list_spool(reporter.spool_dir)) {
    auto consent = load_consent(reporter.consent_path);
    if (!consent || !consent->enabled) return {};
    namespace platform = zav_launcher_platform;
    auto info = platform::entry_status(file, platform::LinkPolicy::kDescribeLink);
    if (!info || info->type != fs::file_type::regular) {
      (void)platform::remove_file(file);
      continue;
    }
    // Written before reporting was last switched on: the player did not agree to it.
    if (consent->enabled_at &&
        zav_launcher_platform::whole_seconds(info->modified) < *consent->enabled_at) {
      (void)platform::remove_file(file);
      continue;
    }
    auto bytes = read_file_capped(file, kSpoolEventCap);
    if (!bytes) {
      (void)platform::remove_file(file);
      continue;
    }
    IngestOutcome outcome = post_report(client, reporter.ingest.url, std::move(*bytes));
    if (auto* failure = std::get_if<IngestFailure>(&outcome)) return std::unexpected(*failure);
    (void)platform::remove_file(file);
    if (auto* refused = std::get_if<IngestRefused>(&outcome)) {
      summary.messages.push_back(refused->message);
    } else {
      ++summary.spooled_sent;
    }
  }
  return {};
}

struct Recording {
  std::optional<std::string> crash_text;
  std::optional<std::string> event_id;
  bool kept = false;
  bool hang_dump_accepted = false;
};

// Writes the sent record and removes what was reported. kStop ends the stage.
StageEnd record_item(const CrashReporter& reporter, PassSummary& summary, const CrashItem& item,
                     const Recording& recording) {
  auto now = std::chrono::system_clock::now();
  if (recording.hang_dump_accepted) {
    if (zav_launcher_platform::make_folders(reporter.sent_dir)) {
      fs::path marker =
          reporter.sent_dir /
          ("hang-dump-" + std::to_string(zav_launcher_platform::whole_seconds(now)) + ".txt");
      // Like every record: a temporary and a rename, never through a link.
      (void)write_record(marker, "");
    }
  }
  auto written = write_sent_record(reporter.sent_dir, item, recording.crash_text,
                                   recording.event_id, recording.kept, now);
  if (!written) {
    summary.messages.push_back("record reported crash: " + written.error());
    return StageEnd::kStop;
  }
  if (operation_running(reporter)) return StageEnd::kStop;
  std::uint64_t count = remove_reported_files(reporter.sent_dir, item);
  summary.removed = zav_portable::saturating_add(summary.removed, count);
  return StageEnd::kContinue;
}

}  // namespace

bool operation_running(const CrashReporter& reporter) {
  if (!reporter.context) return false;
  std::lock_guard lock(reporter.context->mutex);
  return reporter.context->operation_running;
}

std::expected<void, IngestFailure> send_crash_report(const CrashReporter& reporter,
                                                     const HttpClient& client, PassSummary& summary,
                                                     const RootFs* root,
                                                     const std::optional<fs::path>& errors_dir,
                                                     const EventCommon& common,
                                                     const std::vector<CrashItem>& items) {
  if (auto spooled = send_spool(reporter, client, summary); !spooled) return spooled;
  if (!errors_dir) return {};

  // The root the pass opened; one it could not open has no log and no
  // release to match.
  const std::vector<std::string> log_lines =
      root ? read_log_tail(*root) : std::vector<std::string>{};
  std::size_t taken = 0;
  for (const CrashItem& item : items) {
    if (taken++ == kCrashItemsPerPass) break;
    if (!reporting_enabled(reporter) || operation_running(reporter)) return {};

    Recording recording;
    std::optional<CrashText> text;
    MatchingText matched = matching_crash_text(item);
    // The text swapped for a link since the scan: the crash waits for it
    // rather than going out without it.
    if (item.text && std::holds_alternative<NoText>(matched) && stands_as_no_file(*item.text)) {
      continue;
    }
    if (std::holds_alternative<OtherProcess>(matched)) {
      if (!item.dump) continue;  // nothing of this crash to send
    } else if (auto* bytes = std::get_if<std::string>(&matched)) {
      recording.crash_text = *bytes;
      text = parse_crash_text(*bytes);
    }
    std::optional<std::string> build_release;
    if (text && root) {
      if (auto build = text->headers.find("client_build"); build != text->headers.end()) {
        build_release = release_for_client_build(*root, build->second);
      }
    }
    EventCommon event_common = common;
    if (!event_common.context.is_object()) event_common.context = nlohmann::json::object();
    event_common.context["release_from"] = build_release ? "client_build" : "active";
    if (build_release) event_common.release = build_release;

    std::optional<fs::path> pending_path;
    std::optional<PendingUpload> pending;
    if (item.dump) {
      pending_path = pending_upload_path(reporter.sent_dir, *item.dump);
      if (pending_path) pending = read_pending_upload(*pending_path);
    }

    // The crash's event went out with this text in an earlier pass, and its
    // dump, then a link, waits in a pending record: the text is recorded as
    // that event's, and the dump follows it when it can be read.
    if (!item.dump && recording.crash_text && item.text) {
      if (auto carried = pending_upload_of_text(reporter.sent_dir, *item.text)) {
        recording.event_id = carried->id;
        if (record_item(reporter, summary, item, recording) == StageEnd::kStop) return {};
        continue;
      }
    }

    if (pending) {
      // The report went out in an earlier pass; only its dump is left.
      if (!reporting_enabled(reporter)) return {};
      auto uploaded = upload_dump(reporter.ingest.url, client, summary, pending->id, pending->token,
                                  *item.dump);
      recording.event_id = pending->id;
      if (!uploaded && pending->attempts == 0 &&
          keep_pending_upload(*pending_path, {pending->id, pending->token, 1, pending->text_key})) {
        return std::unexpected(uploaded.error());
      }
      // Tried twice, or the record cannot be kept: the dump is given up.
      recording.hang_dump_accepted = item.kind == CrashKind::kHang && uploaded && *uploaded;
      if (record_item(reporter, summary, item, recording) == StageEnd::kStop) return {};
      continue;
    }

    auto event = client_crash_event(
        item, text, item.kind == CrashKind::kHang ? std::vector<std::string>{} : log_lines,
        event_common);
    IngestOutcome outcome = post_report(client, reporter.ingest.url, event_json_text(event));
    if (auto* failure = std::get_if<IngestFailure>(&outcome)) return std::unexpected(*failure);
    if (auto* refused = std::get_if<IngestRefused>(&outcome)) {
      summary.messages.push_back(refused->message);
      if (record_item(reporter, summary, item, recording) == StageEnd::kStop) return {};
      continue;
    }
    ++summary.crashes_sent;
    IngestReply reply = parse_ingest_reply(std::get<IngestAccepted>(outcome).body);
    if (!reporting_enabled(reporter)) return {};
    recording.event_id = reply.id;
    bool upload = item.dump && reply.id && reply.upload_token && reply.want_dump &&
                  (item.kind != CrashKind::kHang ||
                   !recent_hang_dump(reporter.sent_dir, std::chrono::system_clock::now()));
    if (!upload) {
      recording.kept = item.kind == CrashKind::kWer || item.kind == CrashKind::kHang;
      if (record_item(reporter, summary, item, recording) == StageEnd::kStop) return {};
      continue;
    }
    auto uploaded = upload_dump(reporter.ingest.url, client, summary, *reply.id,
                                *reply.upload_token, *item.dump);
    if (!uploaded) {
      // The text's key: a later scan that finds the text without the dump
      // (a link then) knows the crash went out.
      const std::optional<std::string> text_key =
          recording.crash_text && item.text ? file_evidence_key(*item.text) : std::nullopt;
      if (pending_path &&
          keep_pending_upload(*pending_path, {*reply.id, *reply.upload_token, 1, text_key})) {
        return std::unexpected(uploaded.error());
      }
      // The record cannot be kept: the dump is given up, or the report would
      // go out again in every pass.
    }
    recording.hang_dump_accepted = item.kind == CrashKind::kHang && uploaded && *uploaded;
    if (record_item(reporter, summary, item, recording) == StageEnd::kStop) return {};
  }
  return {};
}

}  // namespace zav_launcher
