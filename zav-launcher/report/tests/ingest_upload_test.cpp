/*
 * Runs whole passes of send_crash_report over real temporary folders and a scripted HTTPS server,
 * then checks what was sent, removed and recorded. A pass posts the spool files first, then
 * reports the scanned crashes, uploads a dump if the reply wants it, and records the crash before
 * its files are removed. The fixture lays out consent, spool and sent folders under one directory
 * and the errors folder under another. Many tests run a second pass on the same folders, because
 * pending uploads, kept markers and crash records carry over as files in sent_dir.
 */
#include "zav-launcher/report/ingest_upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/test_ca.h"
#include "testkit/fault_server/fault_server.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/report/consent.h"
#include "zav-launcher/report/crash_evidence.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Shared by every fixture in the program, so a CA is made once. The folder is declared first
// because statics are destroyed in reverse order and the CA's files live in it.
const zav_testkit::TestCa& upload_test_ca() {
  static zav_testkit::TempDir dir("zav-upload-ca");
  static zav_testkit::TestCa ca = zav_testkit::make_test_ca(dir / "ca");
  return ca;
}

const std::string kEvents = "/api/errors/v1/events";

class IngestUploadTest : public ::testing::Test {
 protected:
  IngestUploadTest()
      : server_(upload_test_ca()), data_("zav-upload-data"), root_("zav-upload-root") {
    auto built = build_http_client(upload_test_ca().ca_pem().string());
    EXPECT_TRUE(built.has_value());
    client_.emplace(*built);
    reporter_.consent_path = data_ / "crash-reporting.json";
    reporter_.spool_dir = data_ / "crash-spool";
    reporter_.sent_dir = data_ / "crash-sent";
    reporter_.ingest.url = server_.url(kEvents);
    reporter_.context = std::make_shared<ReportContext>();
    // Consent dating from 0 makes every spool file count as written after it. The call needs
    // consent_path, so it follows that assignment.
    set_consent(true, 0);
    common_.install_id = "0123456789abcdef0123456789abcdef";
    common_.release = "r1";
  }

  // ASSERT returns from this helper and not from the calling test, so a failed save is reported
  // while the test goes on. enabled_at is compared with file times in whole seconds.
  void set_consent(bool enabled, std::uint64_t enabled_at) {
    Consent consent;
    consent.enabled = enabled;
    consent.install_id = "0123456789abcdef0123456789abcdef";
    consent.enabled_at = enabled_at;
    ASSERT_TRUE(save_consent(consent, reporter_.consent_path));
  }

  fs::path spool(const std::string& name, const std::string& body) {
    fs::create_directories(reporter_.spool_dir);
    auto path = reporter_.spool_dir / name;
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }

  fs::path errors() const { return errors_folder(root_.path()); }

  // The last number in a dump's name is the process id, which later appears in the name of the
  // crash record. Hangs go to a subfolder, and that placement is what sets them apart from
  // crashes.
  fs::path dump(const std::string& name, std::size_t size = 5000, bool hang = false) {
    auto dir = hang ? errors() / "hangs" : errors();
    fs::create_directories(dir);
    auto path = dir / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 13));
    return path;
  }

  // The time handed over is a minute ahead of the clock, so files a test has just written look a
  // minute old. No crash text is passed, so these items come from dumps.
  std::vector<CrashItem> items() {
    return group_crash_items(scan_errors_folder(errors()), std::nullopt,
                             std::chrono::system_clock::now() + 60s);
  }

  // Opens the root and scans again on each call, so a second pass sees what the first one left
  // behind. The handle lives just as long as the call that borrows it.
  std::expected<void, IngestFailure> send(PassSummary& summary) {
    const RootFs in = zav_testkit::open_root_or_fail(root_.path());
    return send_crash_report(reporter_, *client_, summary, &in, errors(), common_, items());
  }

  // Without a path it counts over the whole server, which lets a test show that no upload went
  // anywhere.
  std::size_t count(const std::string& method,
                    const std::optional<std::string>& path = std::nullopt) {
    std::size_t n = 0;
    for (const auto& r : server_.requests(path)) n += r.method == method;
    return n;
  }

  zav_testkit::FaultServer server_;
  zav_testkit::TempDir data_;
  zav_testkit::TempDir root_;
  std::optional<HttpClient> client_;
  CrashReporter reporter_;
  EventCommon common_;
};

TEST_F(IngestUploadTest, AFailureOnTheSecondSpoolFileKeepsItAndEverythingAfter) {
  auto a = spool("a.json", R"({"n":1})");
  auto b = spool("b.json", R"({"n":2})");
  auto c = spool("c.json", R"({"n":3})");
  spool("notes.txt", "x");
  dump("20261214-101500-1.dmp");
  // The first POST gets 201 and the second 503, so the failure falls on b.json.
  server_.set_script(
      {{kEvents, {{{"status", 201}}, {{"status", 503}, {"headers", {{"Retry-After", "120"}}}}}}});
  PassSummary summary;
  auto sent = send(summary);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message, "ingest returned HTTP 503 Service Unavailable");
  EXPECT_EQ(sent.error().retry_after, 120u);
  // A spool file goes once its own report is accepted, so a later failure cannot cause it to be
  // sent twice.
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(fs::exists(c));
  EXPECT_EQ(summary.spooled_sent, 1u);
  auto posts = server_.requests(kEvents);
  // Two requests in total: after the 503 neither c.json nor the crash dump was tried, so a busy
  // service is left alone until the next pass.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, R"({"n":1})");
  EXPECT_EQ(posts[1].body, R"({"n":2})");
}

TEST_F(IngestUploadTest, SpoolFilesOutsideConsentOrTooLargeGoUnsent) {
  auto before = spool("before.json", "{}");
  auto at = spool("at.json", "{}");
  // 61441 is 60 × 1024 + 1, one byte over the size limit.
  auto big = spool("big.json", std::string(61441, ' '));
  // The array holds access and modification time. It is applied after the files are written, since
  // writing would set the modification time to now.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, before.c_str(), times, 0), 0);
  times[0].tv_sec = times[1].tv_sec = 1001;
  ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, 0), 0);
  // Consent starts at second 1001: the file from 1000 is too old, and the one from exactly 1001
  // still qualifies.
  set_consent(true, 1001);
  server_.set_script({{kEvents, {{{"status", 201}}}}});
  PassSummary summary;
  // With no root and no errors folder the spool is still handled. One report goes out, yet all
  // three files are removed, so unsendable ones do not pile up.
  ASSERT_TRUE(send_crash_report(reporter_, *client_, summary, nullptr, std::nullopt, common_, {}));
  EXPECT_EQ(server_.requests(kEvents).size(), 1u);
  EXPECT_EQ(summary.spooled_sent, 1u);
  EXPECT_FALSE(fs::exists(before));
  EXPECT_FALSE(fs::exists(at));
  EXPECT_FALSE(fs::exists(big));
}

TEST_F(IngestUploadTest, WithReportingOffNothingIsSentOrRemoved) {
  auto a = spool("a.json", "{}");
  auto d = dump("20261214-101500-1.dmp");
  // Consent is withdrawn after the files exist, as when a player switches reporting off with
  // evidence waiting. The pass still returns success.
  set_consent(false, 0);
  PassSummary summary;
  ASSERT_TRUE(send(summary));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(d));
}

TEST_F(IngestUploadTest, ADumpTheServerWantsIsUploadedThenTheCrashIsRecordedAndRemoved) {
  auto d = dump("20261214-101500-4242.dmp", 300000);
  // Hashed before the pass, because the dump is gone afterwards.
  const std::string digest = sha256_file_hex(d).value().sha256;
  // The id in the reply picks the upload path, and upload_token becomes the bearer token of the
  // PUT.
  server_.set_script(
      {{kEvents,
        {{{"status", 201}, {"body", R"({"id":"ev7","upload_token":"tok","want_dump":true})"}}}},
       {kEvents + "/ev7/minidump", {{{"status", 200}}}}});
  PassSummary summary;
  ASSERT_TRUE(send(summary));
  auto posts = server_.requests(kEvents);
  ASSERT_EQ(posts.size(), 1u);
  auto event = json::parse(posts[0].body);
  EXPECT_EQ(event["source"], "client");
  // A dump with no crash text beside it gets this fixed message.
  EXPECT_EQ(event["message"], "Client crash without a crash report");
  EXPECT_EQ(event["context"]["release_from"], "active");
  EXPECT_EQ(event["release"], "r1");
  auto puts = server_.requests(kEvents + "/ev7/minidump");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(puts[0].body_sha256, digest);
  EXPECT_EQ(summary.crashes_sent, 1u);
  EXPECT_EQ(summary.dumps_sent, 1u);
  EXPECT_EQ(summary.removed, 1u);
  EXPECT_FALSE(fs::exists(d));
  // The record's name starts with the process id from the dump's name. Its ending is not fixed
  // here, so the folder is searched by prefix.
  bool recorded = false;
  for (const auto& entry : fs::directory_iterator(reporter_.sent_dir)) {
    recorded = recorded || entry.path().filename().string().starts_with("crash-4242-");
  }
  EXPECT_TRUE(recorded);
}

TEST_F(IngestUploadTest, AFailedDumpIsResumedOnceInTheNextPass) {
  auto d = dump("20261214-101500-4242.dmp");
  const std::string put_path = kEvents + "/ev8/minidump";
  // Each path has a single step, which also answers later requests: the second PUT gets 503 again.
  server_.set_script(
      {{kEvents,
        {{{"status", 201}, {"body", R"({"id":"ev8","upload_token":"t8","want_dump":true})"}}}},
       {put_path, {{{"status", 503}}}}});
  PassSummary first;
  auto sent = send(first);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message, "ingest returned HTTP 503 Service Unavailable");
  // The record's path is derived from the dump's path, so the next pass can find it from the dump
  // alone. It holds the event id, the token and the number of attempts so far.
  auto record = read_pending_upload(*pending_upload_path(reporter_.sent_dir, d));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, "ev8");
  EXPECT_EQ(record->token, "t8");
  EXPECT_EQ(record->attempts, 1u);
  EXPECT_TRUE(fs::exists(d));

  // The next pass sends no report again and tries the dump once more; a
  // second failure gives the dump up and records the crash.
  PassSummary second;
  // The second 503 is not returned as a failure. The dump is given up, which ends the matter, so
  // the pass counts as successful.
  ASSERT_TRUE(send(second));
  EXPECT_EQ(count("POST", kEvents), 1u);
  EXPECT_EQ(count("PUT", put_path), 2u);
  EXPECT_EQ(second.crashes_sent, 0u);
  EXPECT_FALSE(fs::exists(d));
  EXPECT_FALSE(fs::exists(*pending_upload_path(reporter_.sent_dir, d)));
}

// A local writer swaps the dump for a link after the scan and back later:
// the report goes out once, and its dump when the file can be read whole.
TEST_F(IngestUploadTest, ADumpSwappedForALinkAfterTheScanIsUploadedInALaterPass) {
  auto d = dump("20261214-101500-4242.dmp", 300000);
  const std::string digest = sha256_file_hex(d).value().sha256;
  const std::string put_path = kEvents + "/ev9/minidump";
  server_.set_script(
      {{kEvents,
        {{{"status", 201}, {"body", R"({"id":"ev9","upload_token":"t9","want_dump":true})"}}}},
       {put_path, {{{"status", 200}}}}});
  // Scanning before the swap gives the pass a stale list, which reproduces the race without
  // depending on timing.
  const auto scanned = items();
  const fs::path aside = data_ / "aside.dmp";
  fs::rename(d, aside);
  fs::create_symlink(aside, d);
  PassSummary first;
  {
    const RootFs in = zav_testkit::open_root_or_fail(root_.path());
    // Called directly because send would scan again and see the link.
    auto sent = send_crash_report(reporter_, *client_, first, &in, errors(), common_, scanned);
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().message.starts_with("read crash dump: ")) << sent.error().message;
  }
  EXPECT_EQ(first.crashes_sent, 1u);
  EXPECT_EQ(count("PUT", put_path), 0u);
  auto record = read_pending_upload(*pending_upload_path(reporter_.sent_dir, d));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, "ev9");
  // A dump that could not be opened counts as an attempt, just like a failed PUT.
  EXPECT_EQ(record->attempts, 1u);
  // A crash record now would mark the crash as finished while its dump is still owed.
  for (const auto& entry : fs::directory_iterator(reporter_.sent_dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("crash-4242-")) << entry.path();
  }

  fs::remove(d);
  // The dump returns under its old name, which is what ties it to the pending record.
  fs::rename(aside, d);
  PassSummary second;
  ASSERT_TRUE(send(second));
  EXPECT_EQ(count("POST", kEvents), 1u);
  auto puts = server_.requests(put_path);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body_sha256, digest);
  EXPECT_EQ(second.dumps_sent, 1u);
  EXPECT_FALSE(fs::exists(d));
  EXPECT_FALSE(fs::exists(*pending_upload_path(reporter_.sent_dir, d)));
}

// Under a loop that swaps the dump for a link and back: the dump is a link
// when the upload opens it and still one at the next scan, which then
// finds the crash's text alone. The pending record carries the dump to the
// crash's one event; the text is not sent again as a crash without it.
TEST_F(IngestUploadTest, ACrashWhoseDumpIsStillALinkAtTheNextScanIsSentOnce) {
  auto d = dump("20261214-101500-4242.dmp", 300000);
  const fs::path text = errors() / "last-crash.txt";
  std::ofstream(text, std::ios::binary) << "Exception c0000005 at 7ff6a1, process 4242\r\n";
  const std::string digest = sha256_file_hex(d).value().sha256;
  const std::string put_path = kEvents + "/ev9/minidump";
  server_.set_script(
      {{kEvents,
        {{{"status", 201}, {"body", R"({"id":"ev9","upload_token":"t9","want_dump":true})"}}}},
       {put_path, {{{"status", 200}}}}});
  // Unlike items, this tells the grouping that the crash text belongs to process 4242, the id in
  // the dump's name, so both end up in one item.
  auto scan = [&] {
    return group_crash_items(scan_errors_folder(errors()), CrashTextRead{4242u},
                             std::chrono::system_clock::now() + 60s);
  };
  // The result is dropped because a pass with an unreadable dump is expected to fail. The tests
  // look at the summary and the requests.
  auto pass = [&](const std::vector<CrashItem>& items) {
    PassSummary summary;
    const RootFs in = zav_testkit::open_root_or_fail(root_.path());
    (void)send_crash_report(reporter_, *client_, summary, &in, errors(), common_, items);
    return summary;
  };
  const auto both = scan();
  ASSERT_EQ(both.size(), 1u);
  ASSERT_TRUE(both[0].text && both[0].dump);
  const fs::path aside = data_ / "aside.dmp";
  fs::rename(d, aside);
  fs::create_symlink(aside, d);
  EXPECT_EQ(pass(both).crashes_sent, 1u);
  EXPECT_EQ(count("PUT", put_path), 0u);

  // The scan passes over the link, so the item has text and no dump. Taken alone it would look
  // like a new crash.
  const auto text_alone = scan();
  ASSERT_EQ(text_alone.size(), 1u);
  ASSERT_FALSE(text_alone[0].dump);
  EXPECT_EQ(pass(text_alone).crashes_sent, 0u);
  EXPECT_EQ(count("POST", kEvents), 1u);
  // The text was already part of the first report, so this pass removes it without sending it.
  EXPECT_FALSE(fs::exists(text));

  fs::remove(d);
  fs::rename(aside, d);
  // The third pass finds the dump again and uploads it under the event id and token saved by the
  // first one.
  const PassSummary last = pass(scan());
  EXPECT_EQ(last.crashes_sent, 0u);
  EXPECT_EQ(last.dumps_sent, 1u);
  EXPECT_EQ(count("POST", kEvents), 1u);
  const auto puts = server_.requests(put_path);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body_sha256, digest);
  EXPECT_FALSE(fs::exists(d));
  EXPECT_FALSE(fs::exists(*pending_upload_path(reporter_.sent_dir, d)));
}

// A token too long for the record to be read back: the dump is given up at
// once instead of the report going out again in every pass.
TEST_F(IngestUploadTest, APendingUploadThatCannotBeReadBackGivesTheDumpUpOnce) {
  auto d = dump("20261214-101500-4242.dmp");
  const std::string token(5000, 't');
  const std::string put_path = kEvents + "/ev5/minidump";
  server_.set_script(
      {{kEvents,
        {{{"status", 201},
          {"body", json{{"id", "ev5"}, {"upload_token", token}, {"want_dump", true}}.dump()}}}},
       {put_path, {{{"status", 503}}}}});
  PassSummary first;
  // The PUT fails with 503, yet the pass succeeds: without a readable record there is nothing to
  // resume, so no retry is asked for.
  ASSERT_TRUE(send(first));
  EXPECT_EQ(count("PUT", put_path), 1u);
  EXPECT_FALSE(fs::exists(*pending_upload_path(reporter_.sent_dir, d)));
  EXPECT_FALSE(fs::exists(d));

  PassSummary second;
  ASSERT_TRUE(send(second));
  // Neither count moves in the second pass, so the crash is settled for good.
  EXPECT_EQ(count("POST", kEvents), 1u);
  EXPECT_EQ(count("PUT", put_path), 1u);
}

TEST_F(IngestUploadTest, ConsentSwitchedOffBetweenReportAndDumpStopsEverything) {
  auto d = dump("20261214-101500-4242.dmp");
  // The reply waits until the player has switched reporting off.
  const fs::path switched = data_ / "switched";
  // The server withholds its reply until the gate file exists, which leaves a window between the
  // report and the dump.
  server_.set_script({{kEvents,
                       {{{"status", 201},
                         {"head_gate", switched.string()},
                         {"body", R"({"id":"ev9","upload_token":"t","want_dump":true})"}}}}});
  // The order matters: the report must have reached the server before consent is withdrawn, and
  // consent must be off before the reply is released. Otherwise the pass would stop too early or
  // upload the dump.
  std::thread switcher([&] {
    zav_testkit::wait_for([&] { return !server_.requests(kEvents).empty(); });
    set_consent(false, 0);
    // Braces are needed: with parentheses this would declare a stream named switched and create no
    // file.
    std::ofstream{switched};
  });
  PassSummary summary;
  ASSERT_TRUE(send(summary));
  switcher.join();
  EXPECT_EQ(count("PUT"), 0u);
  EXPECT_TRUE(fs::exists(d));
  EXPECT_FALSE(fs::exists(*pending_upload_path(reporter_.sent_dir, d)));
  // No crash record is written either, although the server had accepted the report.
  EXPECT_TRUE(!fs::exists(reporter_.sent_dir) || fs::is_empty(reporter_.sent_dir));
}

TEST_F(IngestUploadTest, FiveItemsAPassAndWhatIsKept) {
  // Seven crashes of seven processes: five reports go out, the oldest first.
  for (int pid = 1; pid <= 7; ++pid)
    dump("20261214-10150" + std::to_string(pid) + "-" + std::to_string(pid) + ".dmp");
  // Process 3, for example, has the dump 20261214-101503-3.dmp, so a higher id also means a later
  // crash. The single scripted step answers all five reports.
  server_.set_script({{kEvents, {{{"status", 201}, {"body", R"({"id":"e","want_dump":false})"}}}}});
  PassSummary summary;
  ASSERT_TRUE(send(summary));
  EXPECT_EQ(count("POST", kEvents), 5u);
  EXPECT_EQ(summary.crashes_sent, 5u);
  EXPECT_EQ(summary.removed, 5u);
  // Seven dumps minus five leaves two for a later pass.
  EXPECT_EQ(scan_errors_folder(errors()).size(), 2u);
}

TEST_F(IngestUploadTest, AWerDumpNotWantedStaysOnDiskAsKept) {
  auto d = dump("20261214-101500-5-wer.dmp");
  // This reply has no want_dump field, which is read as false.
  server_.set_script({{kEvents, {{{"status", 201}, {"body", R"({"id":"w"})"}}}}});
  PassSummary summary;
  ASSERT_TRUE(send(summary));
  // An ordinary dump that is not wanted is deleted, but one whose name ends in -wer stays, and a
  // marker in sent_dir keeps it from being reported again.
  EXPECT_TRUE(fs::exists(d));
  EXPECT_TRUE(has_kept_marker(reporter_.sent_dir, d));
  // Kept evidence is not reported again.
  std::uint64_t removed = 0;
  EXPECT_TRUE(select_unreported(
                  items(), reporter_.sent_dir, [] { return false; }, removed)
                  .empty());
  EXPECT_TRUE(fs::exists(d));
}

TEST_F(IngestUploadTest, OneHangDumpADay) {
  server_.set_script(
      {{kEvents,
        {{{"status", 201}, {"body", R"({"id":"h1","upload_token":"t","want_dump":true})"}}}},
       {kEvents + "/h1/minidump", {{{"status", 200}}}}});
  dump("20261214-101500-3.dmp", 100, true);
  PassSummary first;
  ASSERT_TRUE(send(first));
  EXPECT_EQ(count("PUT"), 1u);
  // The upload leaves a dated marker in sent_dir, and the next hang is checked against it.
  EXPECT_TRUE(recent_hang_dump(reporter_.sent_dir, std::chrono::system_clock::now()));

  // A second hang within the day is reported but its dump stays home.
  auto second_dump = dump("20261214-111500-4.dmp", 100, true);
  PassSummary second;
  ASSERT_TRUE(send(second));
  EXPECT_EQ(count("POST", kEvents), 2u);
  // The server asked for this dump as well, since its one step answers both reports, so the daily
  // limit is applied on this side.
  EXPECT_EQ(count("PUT"), 1u);
  EXPECT_TRUE(fs::exists(second_dump));
  EXPECT_TRUE(has_kept_marker(reporter_.sent_dir, second_dump));
}

// The once-a-day marker of hang dumps is a record like the others: a link
// planted at its name is replaced, its target left alone.
TEST_F(IngestUploadTest, TheHangDumpMarkerIsNeverWrittenThroughALink) {
  server_.set_script(
      {{kEvents,
        {{{"status", 201}, {"body", R"({"id":"h2","upload_token":"t","want_dump":true})"}}}},
       {kEvents + "/h2/minidump", {{{"status", 200}}}}});
  dump("20261214-101500-3.dmp", 100, true);
  const fs::path victim = data_ / "victim.txt";
  std::ofstream(victim) << "keep me";
  fs::create_directories(reporter_.sent_dir);
  // The marker's name ends in the second at which it is written, so the test counts from the
  // present second.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Every name the pass may choose in the next ten minutes; the links look two
  // days old, so they do not count as a recent hang dump themselves.
  const struct timespec old_times[2] = {{now - 200000, 0}, {now - 200000, 0}};
  // Whichever second the pass picks within these 600, a link already sits at that name.
  for (auto second = now; second < now + 600; ++second) {
    const fs::path link = reporter_.sent_dir / ("hang-dump-" + std::to_string(second) + ".txt");
    fs::create_symlink(victim, link);
    // AT_SYMLINK_NOFOLLOW dates the link itself; without it the call would change the victim's
    // time and leave the links looking new.
    ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
  }
  PassSummary summary;
  ASSERT_TRUE(send(summary));
  // Shows that the old links did not block the upload, so the pass did reach the point where it
  // writes its marker.
  ASSERT_EQ(count("PUT"), 1u);
  EXPECT_EQ(zav_testkit::read_text(victim.string()), "keep me");
  std::size_t markers = 0;
  for (const auto& entry : fs::directory_iterator(reporter_.sent_dir)) {
    const std::string name = entry.path().filename().string();
    // is_regular_file follows links and the victim is a regular file, so the planted links have to
    // be ruled out separately.
    if (name.starts_with("hang-dump-") && entry.is_regular_file() && !entry.is_symlink()) ++markers;
  }
  EXPECT_EQ(markers, 1u);
  EXPECT_TRUE(recent_hang_dump(reporter_.sent_dir, std::chrono::system_clock::now()));
}

TEST_F(IngestUploadTest, AnUnwritableSentRecordStopsTheStageAndRemovesNothing) {
  auto d = dump("20261214-101500-6.dmp");
  fs::create_directories(data_.path());
  // A regular file at this path means that no record can be created beneath it, whatever the
  // permissions of the user running the tests.
  std::ofstream(reporter_.sent_dir) << "a file where the folder should be";
  server_.set_script({{kEvents, {{{"status", 201}}}}});
  PassSummary summary;
  // The problem ends up as a message in the summary and not as a returned failure.
  ASSERT_TRUE(send(summary));
  ASSERT_EQ(summary.messages.size(), 1u);
  EXPECT_TRUE(summary.messages[0].starts_with("record reported crash: ")) << summary.messages[0];
  // Removal waits for the record. Deleting the dump without one would leave no trace that the
  // crash had been handled.
  EXPECT_TRUE(fs::exists(d));
}

}  // namespace
}  // namespace zav_launcher
