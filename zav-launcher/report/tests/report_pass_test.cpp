/*
 * Runs single report passes, and a few worker threads, against installations built in temporary
 * folders. A pass takes the reporter, a context snapshot, the current time and a sender, so
 * back-off and ageing are tested by passing later times instead of waiting. Most tests hand in a
 * recording sender that notes its arguments and uploads nothing; two run the real upload against a
 * local server. Passes of one test share the reporter's pass state, which carries back-off and the
 * memory of a quiet folder from one to the next, so a loop whose cases must not affect each other
 * replaces it.
 */
#include "zav-launcher/report/report_pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/folder_tree.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/test_ca.h"
#include "testkit/fault_server/fault_server.h"
#include "zav-launcher/report/consent.h"
#include "zav-launcher/report/crash_evidence.h"
#include "zav-launcher/state/state_store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// `root` as install leaves it: a state document that loads, and its key.
void make_installation(const fs::path& root) {
  // The same key line goes into the trust file and into the state. A folder counts as an
  // installation only with both in place: a later test removes minisign.pub alone and the pass
  // then treats the folder as the player's own.
  constexpr std::string_view kKeyLine = "RWSAIFtuIcqhvGtjiCmWtYwgDB/zS5pEtGlZVzhzsJxqp170CAavZBJ5";
  fs::create_directories(root / "trust");
  std::ofstream(root / "trust" / "minisign.pub") << "untrusted comment: minisign public key\n"
                                                 << kKeyLine << "\n";
  State state;
  state.channel = "live";
  state.base_url = "https://cdn.example/";
  state.public_key = std::string(kKeyLine);
  state.client_args = {"127.0.0.1", "1"};
  state.registry_key = "Software\\Brindlemoor\\Cindergate";
  // A fatal assertion leaves only this helper, not the test that called it, so the caller still
  // runs on after a failure here.
  ASSERT_TRUE(save_state(zav_testkit::open_root_or_fail(root), state, std::nullopt));
  ASSERT_TRUE(load_state(zav_testkit::open_root_or_fail(root)));
}

// What the recording sender was handed. The count of calls grows over a test, while the other
// fields describe the latest call only.
struct Recorded {
  int calls = 0;
  std::optional<fs::path> errors_dir;
  // Counts items with or without a dump, so it can be larger than the size of dumps.
  std::size_t items = 0;
  std::vector<fs::path> dumps;  // the primary dump of each item
  std::string install_id;
};

// Two separate temporary folders: one for the reporter's own files, one for the installation.
// Consent and spool files therefore never show up when a test compares the installation's tree
// before and after a pass.
class ReportPassTest : public ::testing::Test {
 protected:
  ReportPassTest() : data_("zav-pass-data"), root_("zav-pass-root") {
    reporter_.consent_path = data_ / "crash-reporting.json";
    reporter_.spool_dir = data_ / "crash-spool";
    reporter_.sent_dir = data_ / "crash-sent";
    // A loopback address that the recording sender never contacts. The tests that really upload
    // replace the whole ingest setting with their server's address and certificate.
    reporter_.ingest.url = "https://127.0.0.1:1/api/errors/v1/events";
    // Holds the failure count, the back-off time, the evidence fingerprint and the last prune. A
    // fresh object makes the next pass behave like the first one.
    reporter_.pass_state = std::make_shared<SharedPassState>();
    // Read by the worker thread only in the tests that start one; direct calls to a pass get the
    // snapshot context_ instead.
    reporter_.context = std::make_shared<ReportContext>();
    // Needs consent_path, which is why the paths are assigned first.
    set_consent(true);
    make_installation(root_.path());
    context_.root = root_.path();
  }

  // Rewrites the consent file, so a change takes effect at the next pass. The time of agreement
  // stays at its default here; the test about older evidence sets it itself.
  void set_consent(bool enabled) {
    Consent consent;
    consent.enabled = enabled;
    consent.install_id = "00112233445566778899aabbccddeeff";
    ASSERT_TRUE(save_consent(consent, reporter_.consent_path));
  }

  // Makes a pass call the sender even when there is no crash evidence: the file is not a .json
  // event, yet its presence in the spool is enough. Tests use it to get a call with zero items.
  void spool_stray_file() {
    fs::create_directories(reporter_.spool_dir);
    std::ofstream(reporter_.spool_dir / "stray.txt") << "x";
  }

  fs::path dump(const std::string& name, Clock::time_point when) {
    return dump_in(errors_folder(root_.path()), name, when);
  }

  // Writes a file and then sets its age, because passes treat evidence by how old it is. The
  // default text begins with MDMP, the mark of a minidump; tests pass other text for a file that
  // only has a dump's name.
  static fs::path dump_in(const fs::path& dir, const std::string& name, Clock::time_point when,
                          const std::string& text = "MDMP dump") {
    fs::create_directories(dir);
    auto path = dir / name;
    // The unnamed stream closes at the end of this statement, so the text is on file before the
    // times are set. A later flush would move the modification time to the present.
    std::ofstream(path) << text;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // Splits nanoseconds into whole seconds and the rest: 1500000000 becomes 1 s and 500000000 ns.
    // Access and modification time get the same value.
    struct timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                                {ns / 1000000000, ns % 1000000000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  // Builds a sender that fills recorded_ and then succeeds, or fails with the given error. It
  // captures the fixture by pointer, so it must not outlive the test.
  CrashSender recording_sender(std::optional<IngestFailure> failure = std::nullopt) {
    return
        [this, failure](const CrashReporter&, const HttpClient&, PassSummary&, const RootFs*,
                        const std::optional<fs::path>& errors_dir, const EventCommon& common,
                        const std::vector<CrashItem>& items) -> std::expected<void, IngestFailure> {
          // Recording comes before the failure is returned, so a failed upload counts as a call
          // too.
          ++recorded_.calls;
          recorded_.errors_dir = errors_dir;
          recorded_.items = items.size();
          recorded_.dumps.clear();
          for (const CrashItem& item : items) {
            if (item.dump) recorded_.dumps.push_back(*item.dump);
          }
          recorded_.install_id = common.install_id;
          if (failure) return std::unexpected(*failure);
          return {};
        };
  }

  zav_testkit::TempDir data_;
  zav_testkit::TempDir root_;
  CrashReporter reporter_;
  ReportContextSnapshot context_;
  Recorded recorded_;
};

// The wait is 60 s times two for each failure after the first, capped at 3600 s. Six failures give
// 1920 s; seven would give 3840 s and are cut to the cap. The largest 32-bit count checks that the
// doubling does not overflow into a short wait.
TEST(ReportBackoffTest, DoublesFromAMinuteUpToAnHour) {
  const std::pair<std::uint32_t, int> cases[] = {{1, 60},   {2, 120},  {3, 240},
                                                 {4, 480},  {5, 960},  {6, 1920},
                                                 {7, 3600}, {8, 3600}, {UINT32_MAX, 3600}};
  for (auto [failures, secs] : cases) EXPECT_EQ(report_backoff(failures).count(), secs) << failures;
}

TEST_F(ReportPassTest, AFailedUploadHoldsEveryPassBackUntilItsTime) {
  spool_stray_file();
  const auto t0 = Clock::now();
  // No wait is asked for by the server, so the first failure holds passes back for the plain 60 s.
  run_report_pass(reporter_, context_, t0,
                  recording_sender(IngestFailure{"ingest returned HTTP 503", std::nullopt}));
  EXPECT_EQ(recorded_.calls, 1);
  EXPECT_EQ(recorded_.install_id, "00112233445566778899aabbccddeeff");
  // One second before the time is up the sender is not reached, and the pass is silent: it does
  // not repeat the earlier failure.
  auto quiet = run_report_pass(reporter_, context_, t0 + 59s, recording_sender());
  EXPECT_EQ(recorded_.calls, 1);
  EXPECT_TRUE(quiet.messages.empty());
  // The limit is inclusive: at exactly 60 s the pass runs. The failure's text also becomes a
  // message of the pass.
  auto failed = run_report_pass(reporter_, context_, t0 + 60s,
                                recording_sender(IngestFailure{"ingest returned HTTP 503", 1800}));
  EXPECT_EQ(recorded_.calls, 2);
  EXPECT_EQ(failed.messages, std::vector<std::string>{"ingest returned HTTP 503"});
  // The second failure would wait 120 s; the server asked for 1800 s.
  run_report_pass(reporter_, context_, t0 + 60s + 1799s, recording_sender());
  EXPECT_EQ(recorded_.calls, 2);
  // This is 1800 s after the second failure, so the pass runs, and its success clears both the
  // failure count and the back-off time.
  run_report_pass(reporter_, context_, t0 + 60s + 1800s, recording_sender());
  EXPECT_EQ(recorded_.calls, 3);
  // The state is guarded by this mutex wherever it is read, here as well, though no worker runs in
  // this test.
  std::lock_guard lock(reporter_.pass_state->mutex);
  EXPECT_EQ(reporter_.pass_state->state.failures, 0u);
  EXPECT_FALSE(reporter_.pass_state->state.backoff_until.has_value());
}

TEST_F(ReportPassTest, WithReportingOffEvidenceIsStillBoundedButNothingIsSent) {
  const auto now = Clock::now();
  // File 0 is the oldest at 600 s and file 5 the newest at 595 s, so with five dumps kept it is
  // file 0 that has to go.
  for (int i = 0; i < 6; ++i)
    dump("20261214-10150" + std::to_string(i) + "-1.dmp", now - std::chrono::seconds(600 - i));
  fs::create_directories(reporter_.sent_dir);
  std::ofstream(reporter_.sent_dir / "kept-0000000000000000.txt");
  spool_stray_file();
  set_consent(false);
  auto summary = run_report_pass(reporter_, context_, now, recording_sender());
  // Only the dump is counted; the file that disappears from the sent folder is not part of this
  // number.
  EXPECT_EQ(summary.removed, 1u);
  EXPECT_FALSE(fs::exists(errors_folder(root_.path()) / "20261214-101500-1.dmp"));
  EXPECT_FALSE(fs::exists(reporter_.sent_dir / "kept-0000000000000000.txt"));
  EXPECT_EQ(recorded_.calls, 0);
  std::lock_guard lock(reporter_.pass_state->mutex);
  // A pass with reporting off leaves no fingerprint and no prune time behind, so a later pass with
  // reporting on is not cut short by what this one saw.
  EXPECT_FALSE(reporter_.pass_state->state.evidence_fingerprint.has_value());
  EXPECT_FALSE(reporter_.pass_state->state.last_prune.has_value());
}

// The same number of dumps loses one in the test above. Here an operation may be working in the
// installation, so the pass must neither trim the folder nor read from it.
TEST_F(ReportPassTest, WhileAnOperationRunsTheSpoolStillGoesButEvidenceIsLeftAlone) {
  const auto now = Clock::now();
  for (int i = 0; i < 6; ++i) dump("20261214-10150" + std::to_string(i) + "-1.dmp", now - 600s);
  spool_stray_file();
  context_.operation_running = true;
  auto summary = run_report_pass(reporter_, context_, now, recording_sender());
  EXPECT_EQ(summary.removed, 0u);
  EXPECT_EQ(scan_errors_folder(errors_folder(root_.path())).size(), 6u);
  EXPECT_EQ(recorded_.calls, 1);
  // The sender gets no errors folder at all, and it is called only because the spool holds
  // something.
  EXPECT_FALSE(recorded_.errors_dir.has_value());
  EXPECT_EQ(recorded_.items, 0u);
}

TEST_F(ReportPassTest, NewEvidenceIsSentAndAnUnchangedQuietFolderEndsThePassEarly) {
  const auto now = Clock::now();
  dump("20261214-101500-1.dmp", now - 600s);
  // The recording sender does not delete the dump or mark it as sent, so the test removes the file
  // itself below.
  run_report_pass(reporter_, context_, now, recording_sender());
  EXPECT_EQ(recorded_.calls, 1);
  EXPECT_EQ(recorded_.items, 1u);

  // With the dump gone, a pass finds nothing to send and remembers the quiet
  // folder; the pass after that stops before grouping.
  fs::remove(errors_folder(root_.path()) / "20261214-101500-1.dmp");
  // The folder differs from the one seen before, so this pass looks through it in full, finds
  // nothing and does not call the sender.
  auto first = run_report_pass(reporter_, context_, now + 1s, recording_sender());
  EXPECT_FALSE(first.unchanged);
  auto second = run_report_pass(reporter_, context_, now + 2s, recording_sender());
  EXPECT_TRUE(second.unchanged);
  EXPECT_EQ(recorded_.calls, 1);

  // Evidence from before the player agreed is never sent.
  Consent consent;
  consent.enabled = true;
  consent.install_id = "00112233445566778899aabbccddeeff";
  // Agreement is set 60 s before now and the dump below is 600 s old, so the crash came 540 s
  // before the player agreed.
  consent.enabled_at = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>((now - 60s).time_since_epoch()).count());
  ASSERT_TRUE(save_consent(consent, reporter_.consent_path));
  dump("20261214-101600-2.dmp", now - 600s);
  run_report_pass(reporter_, context_, now + 3s, recording_sender());
  EXPECT_EQ(recorded_.calls, 1);
}

// Far more files with dump names than one listing holds, none of them a
// minidump and all newer than the one real dump: the real dump goes out in
// the first pass, alone, and the settled junk is gone.
TEST_F(ReportPassTest, JunkWithDumpNamesNeitherHidesNorJoinsARealDump) {
  const auto now = Clock::now();
  const fs::path real = dump("20261214-090000-777.dmp", now - 3600s);
  const fs::path dir = errors_folder(root_.path());
  // Worked out once and reused for every junk file: all are 600 s old, long settled, and still
  // newer than the real dump at 3600 s.
  const auto settled =
      std::chrono::duration_cast<std::chrono::seconds>((now - 600s).time_since_epoch()).count();
  const struct timespec times[2] = {{settled, 0}, {settled, 0}};
  // Twice the size of one listing, so a pass that looked at a single listing could neither remove
  // all the junk nor be sure to see the real dump.
  for (int i = 0; i < 2 * static_cast<int>(kMaxEvidenceEntries); ++i) {
    const fs::path junk = dir / ("20261214-101500-" + std::to_string(1000 + i) + ".dmp");
    const int fd = ::open(junk.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {
      ASSERT_EQ(::write(fd, "not a dump", 10), 10);  // the rest stay empty
    }
    // Set through the open descriptor and after the write, since writing would move the
    // modification time to now.
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  // One still being written: left alone, and not reported either.
  const fs::path fresh = dir / "20261214-101600-9.dmp";
  // Two of the four bytes of MDMP, with a modification time of now: by its content it is no dump
  // yet, but it is too new to be judged.
  std::ofstream(fresh) << "MD";

  auto summary = run_report_pass(reporter_, context_, now, recording_sender());
  EXPECT_EQ(recorded_.calls, 1);
  ASSERT_EQ(recorded_.dumps.size(), 1u);
  EXPECT_EQ(recorded_.dumps[0].filename(), real.filename());
  // Exactly the junk is counted. The real dump stays after it was sent, and the fresh file was not
  // touched, which leaves the two files checked below.
  EXPECT_EQ(summary.removed, 2 * kMaxEvidenceEntries);
  const auto left = scan_errors_folder(dir);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(fs::exists(real));
  EXPECT_TRUE(fs::exists(fresh));
}

// A local writer swaps a crash's dump for a link while a pass scans and back
// before the next: the crash's text waits for its dump rather than going out
// alone, and the crash is posted once, with its dump.
TEST_F(ReportPassTest, ACrashWhoseDumpIsALinkAtTheScanIsPostedOnceWithItsDump) {
  zav_testkit::TempDir ca_dir("zav-pass-swap-ca");
  const zav_testkit::TestCa ca = zav_testkit::make_test_ca(ca_dir / "ca");
  zav_testkit::FaultServer server(ca);
  const std::string events = "/api/errors/v1/events";
  // The server accepts the event as ev7 and asks for the dump, which makes the client upload it to
  // the minidump path under that id.
  server.set_script(
      {{events,
        {{{"status", 201}, {"body", R"({"id":"ev7","upload_token":"t7","want_dump":true})"}}}},
       {events + "/ev7/minidump", {{{"status", 200}}}}});
  // The client has to trust the certificate authority made for this test, or the connection to the
  // server would fail.
  reporter_.ingest = {server.url(events), ca.ca_pem()};
  const auto now = Clock::now();
  const fs::path dir = errors_folder(root_.path());
  // The text names process 4242 and the dump's file name ends in 4242, which is how the two can be
  // told to belong to one crash.
  dump_in(dir, "last-crash.txt", now - 600s, "Exception c0000005 at 7ff6a1, process 4242\r\n");
  // Kept outside the errors folder, so the pass can reach the dump only through the link.
  const fs::path aside = dump_in(data_.path(), "aside.dmp", now - 600s, "MDMP dump");
  const fs::path d = dir / "20261214-101500-4242.dmp";
  fs::create_symlink(aside, d);
  // Counts only POST requests, as each comparison adds one or zero.
  auto posts = [&] {
    std::size_t n = 0;
    for (const auto& request : server.requests(events)) n += request.method == "POST";
    return n;
  };

  // Without a sender argument the pass uses the real one, so the requests reach the server.
  run_report_pass(reporter_, context_, now);
  EXPECT_EQ(posts(), 0u);
  // Removes the link and not its target. The rename then puts the real file in place with its old
  // modification time, so it still counts as settled.
  fs::remove(d);
  fs::rename(aside, d);
  run_report_pass(reporter_, context_, now + 1s);
  // The third pass sees the same files again and must not post the crash a second time.
  run_report_pass(reporter_, context_, now + 2s);
  EXPECT_EQ(posts(), 1u);
  const auto puts = server.requests(events + "/ev7/minidump");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, "MDMP dump");
}

// A crash whose text a local writer holds as a link for a moment, at the scan
// or between the scan and the read: the crash waits until its text stands as
// a file again, and is posted once, with its text and its dump.
TEST_F(ReportPassTest, ACrashWaitsForItsTextToStandAsAFileAndIsPostedOnce) {
  zav_testkit::TempDir ca_dir("zav-pass-held-ca");
  const zav_testkit::TestCa ca = zav_testkit::make_test_ca(ca_dir / "ca");
  const std::string events = "/api/errors/v1/events";
  const auto now = Clock::now();
  const fs::path dir = errors_folder(root_.path());
  const fs::path text = dir / "last-crash.txt";
  const fs::path aside = data_ / "aside.txt";
  // Moves the text out of the folder and leaves a link to it under the old name, so its content
  // could still be read by following the link.
  auto to_link = [&] {
    fs::rename(text, aside);
    fs::create_symlink(aside, text);
  };
  struct Case {
    const char* name;
    bool link_at_first_scan;
    bool link_after_first_scan;  // swapped in between the first pass's scan and its reads
  } cases[] = {
      {"a link at the first pass and a file at the next", true, false},
      {"swapped for a link between the scan and the read", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zav_testkit::FaultServer server(ca);
    server.set_script(
        {{events,
          {{{"status", 201}, {"body", R"({"id":"ev7","upload_token":"t7","want_dump":true})"}}}},
         {events + "/ev7/minidump", {{{"status", 200}}}}});
    reporter_.ingest = {server.url(events), ca.ca_pem()};
    // Both cases use the same crash, so the pass state and the sent folder of the first must go,
    // or the second could be taken for already sent.
    reporter_.pass_state = std::make_shared<SharedPassState>();
    fs::remove_all(reporter_.sent_dir);
    dump_in(dir, "last-crash.txt", now - 600s, "Exception c0000005 at 7ff6a1, process 4242\r\n");
    dump("20261214-101500-4242.dmp", now - 600s);
    if (c.link_at_first_scan) to_link();
    bool swapped = false;
    // Wraps the real sender. It runs when the pass has already listed the evidence but before the
    // real sender reads it, which is the moment the second case needs.
    const CrashSender swapping =
        [&](const CrashReporter& reporter, const HttpClient& client, PassSummary& summary,
            const RootFs* root, const std::optional<fs::path>& errors_dir,
            const EventCommon& common, const std::vector<CrashItem>& items) {
          // Swaps once only, so the later passes find the text as a file. An empty list would mean
          // the crash was not in this pass, and the swap would come too early.
          if (c.link_after_first_scan && !swapped && !items.empty()) {
            to_link();
            swapped = true;
          }
          return send_crash_report(reporter, client, summary, root, errors_dir, common, items);
        };

    run_report_pass(reporter_, context_, now, swapping);
    // Proves that the link was in place during the first pass. Without this check the second case
    // could pass without any swap.
    EXPECT_TRUE(fs::is_symlink(text));
    fs::remove(text);
    fs::rename(aside, text);
    run_report_pass(reporter_, context_, now + 1s, swapping);
    run_report_pass(reporter_, context_, now + 2s, swapping);
    std::vector<std::string> posted;
    for (const auto& request : server.requests(events)) {
      if (request.method == "POST") posted.push_back(request.body);
    }
    // Posted once, with its text: the checks go on to the next case.
    EXPECT_EQ(posted.size(), 1u);
    for (const auto& body : posted) {
      // This phrase would show that the dump was posted without its text; the exception code below
      // can only come from the text.
      EXPECT_EQ(body.find("without a crash report"), std::string::npos) << body;
      EXPECT_NE(body.find("c0000005"), std::string::npos) << body;
    }
    const auto puts = server.requests(events + "/ev7/minidump");
    EXPECT_EQ(puts.size(), 1u);
    for (const auto& put : puts) EXPECT_EQ(put.body, "MDMP dump");
  }
}

// Seven settled dumps in a folder outside the root, reached through a link at
// userdata or at Errors: the pass lists none of them, so none is pruned by
// the keep-five rule and none is sent.
TEST_F(ReportPassTest, DumpsBehindALinkAtUserdataOrErrorsAreLeftAlone) {
  const auto now = Clock::now();
  for (const char* link_at : {"userdata", "userdata/Errors"}) {
    SCOPED_TRACE(link_at);
    zav_testkit::TempDir root("zav-pass-linked-root");
    zav_testkit::TempDir outside("zav-pass-outside");
    // A link at userdata needs an Errors folder inside its target, while a link at userdata/Errors
    // points at the dumps directly. Both ways the usual path leads to the seven files.
    const fs::path dumps = std::string(link_at) == "userdata" ? outside / "Errors" : outside.path();
    for (int i = 0; i < 7; ++i) {
      dump_in(dumps, "20261214-10150" + std::to_string(i) + "-1.dmp",
              now - std::chrono::seconds(600 - i));
    }
    make_installation(root.path());
    fs::create_directories((root / link_at).parent_path());
    fs::create_directory_symlink(std::string(link_at) == "userdata" ? outside.path() : dumps,
                                 root / link_at);
    ReportContextSnapshot context;
    context.root = root.path();
    recorded_ = {};
    auto summary = run_report_pass(reporter_, context, now, recording_sender());
    EXPECT_EQ(summary.removed, 0u);
    // Nothing is in the spool here, so a call could only come from the dumps behind the link.
    EXPECT_EQ(recorded_.calls, 0);
    EXPECT_EQ(recorded_.items, 0u);
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(dumps)) left += entry.is_regular_file();
    EXPECT_EQ(left, 7u);
  }
}

TEST_F(ReportPassTest, TenWakeUpsDuringAPassCauseOneMorePass) {
  spool_stray_file();
  std::atomic<int> passes{0};
  std::atomic<bool> release{false};
  CrashSender slow = [&](auto&&...) -> std::expected<void, IngestFailure> {
    // The old value is 0 only in the first pass, which then stays inside the sender until the test
    // lets it go. Later passes return at once.
    if (passes.fetch_add(1) == 0) {
      while (!release) std::this_thread::sleep_for(5ms);
    }
    return {};
  };
  // The worker on a thread of the test's own, so its end can be joined.
  auto channel = std::make_shared<ReportWakeChannel>();
  // Kept in an optional so that the test can drop the waker at a chosen point, which is what lets
  // the worker end.
  std::optional<ReportWaker> waker(std::in_place, channel);
  std::thread worker(report_worker_thread, reporter_, channel, reporter_.context,
                     ReportThreadTiming{50ms, 3600000ms}, slow);
  // The wake-ups must arrive while the first pass is still running, so the test waits until the
  // sender has been entered.
  ASSERT_TRUE(zav_testkit::wait_for([&] { return passes == 1; }));
  for (int i = 0; i < 10; ++i) waker->wake();
  release = true;
  ASSERT_TRUE(zav_testkit::wait_for([&] { return passes == 2; }));
  // A wake-up still queued would run its pass before the worker sees that no
  // waker is left: once it has ended, every pass it was going to make is in.
  waker.reset();
  worker.join();
  // One pass at the start and one for all ten wake-ups together, not eleven.
  EXPECT_EQ(passes, 2);
}

TEST_F(ReportPassTest, MessagesOfAPassGoToTheInstallationLogAsOneLine) {
  spool_stray_file();
  make_installation(root_.path());
  // The test has to make this folder, because a pass does not create it and writes no line where
  // it is absent.
  fs::create_directories(root_ / "logs");
  {
    // The worker takes the installation's folder from this shared context, so it is set under the
    // lock and before the thread is started.
    std::lock_guard lock(reporter_.context->mutex);
    reporter_.context->root = root_.path();
  }
  // Produces messages in both possible ways, one added to the summary and one returned as the
  // failure. The log line must hold both, in this order, joined by a semicolon.
  CrashSender two_messages = [](const CrashReporter&, const HttpClient&, PassSummary& summary,
                                auto&&...) -> std::expected<void, IngestFailure> {
    summary.messages.push_back("ingest refused the report: HTTP 400 Bad Request");
    return std::unexpected(
        IngestFailure{"ingest returned HTTP 503 Service Unavailable", std::nullopt});
  };
  // The waker is held until the end of the test, since a worker stops once no waker is left.
  ReportWaker waker =
      spawn_report_worker(reporter_, reporter_.context, {10ms, 3600000ms}, two_messages);
  auto log = root_ / "logs" / "launcher.log";
  std::string text;
  // The pass's line is whole once its line feed is there.
  ASSERT_TRUE(zav_testkit::wait_for([&] {
    std::ifstream in(log);
    text.assign(std::istreambuf_iterator<char>(in), {});
    return text.find('\n') != std::string::npos;
  }));
  EXPECT_NE(text.find("crash reports: ingest refused the report: HTTP 400 Bad Request; "
                      "ingest returned HTTP 503 Service Unavailable"),
            std::string::npos)
      << text;
}

// The saved folder is whatever the player chose: the line goes only into an
// installation's own log, and no folder gets a logs folder from it.
TEST_F(ReportPassTest, AFolderThatIsNoInstallationGetsNoLineAndNoLogsFolder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    bool installed = false;
  };
  const Case cases[] = {
      {"the player's own log", {{"logs/launcher.log", "my notes\n"}, {"notes.txt", "mine"}}},
      {"a key of the player's", {{"trust/minisign.pub", "my key\n"}}},
      {"a folder install gave back", {{"userdata/save.dat", "1"}}},
      {"an empty folder", {}},
      {"an installation whose state does not load",
       {{"state.json", "{}"}, {"logs/launcher.log", "1 installed channel live from x\n"}}},
      {"an installation without logs", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zav_testkit::TempDir folder("zav-pass-folder");
    if (c.installed) make_installation(folder.path());
    for (const auto& [name, text] : c.files) {
      fs::create_directories((folder / name).parent_path());
      std::ofstream(folder / name) << text;
    }
    // Gives the pass a reason to call the failing sender, so that there is a message which could
    // be logged.
    spool_stray_file();
    reporter_.pass_state = std::make_shared<SharedPassState>();  // no back-off from the last case
    const auto before = zav_testkit::folder_tree(folder.path());
    ReportContextSnapshot context;
    context.root = folder.path();
    auto summary = run_report_pass(
        reporter_, context, Clock::now(),
        recording_sender(IngestFailure{"ingest: connection refused", std::nullopt}));
    // The message still reaches the caller; only the log line is left out.
    EXPECT_EQ(summary.messages, std::vector<std::string>{"ingest: connection refused"});
    // The comparison covers both promises: no line added to an existing log, and no new file or
    // folder.
    EXPECT_EQ(zav_testkit::folder_tree(folder.path()), before);
  }
}

// A saved folder whose state does not load is no installation: its
// userdata/Errors is the player's. Six real dumps and a file with a dump's
// name that is no minidump stay byte for byte, whether the player reports
// crashes or not; the same files in an installation are trimmed.
TEST_F(ReportPassTest, TheErrorsFolderOfAFolderThatIsNoInstallationIsLeftAsItIs) {
  struct Case {
    std::string name;
    // Turns an empty folder into the case's starting point before the dumps are added.
    std::function<void(const fs::path&)> shape;
    bool trimmed = false;
  };
  const auto write = [](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  const Case cases[] = {
      {"the player's own folder", [&](const fs::path& f) { write(f / "notes.txt", "mine"); }},
      {"a lost state",
       [&](const fs::path& f) {
         make_installation(f);
         fs::remove(f / "state.json");
         write(f / "logs" / "launcher.log", "1 installed channel live from x\n");
       }},
      {"a state that does not load", [&](const fs::path& f) { write(f / "state.json", "{}"); }},
      {"a removal cut short",
       [&](const fs::path& f) {
         // The state file is still there, but the key is gone, and that alone ends the folder's
         // standing as an installation.
         make_installation(f);
         fs::remove(f / "trust" / "minisign.pub");
       }},
      {"an installation", [&](const fs::path& f) { make_installation(f); }, true},
  };
  const auto now = Clock::now();
  for (const Case& c : cases) {
    for (const bool consent : {true, false}) {
      SCOPED_TRACE(c.name + (consent ? ", reporting on" : ", reporting off"));
      zav_testkit::TempDir folder("zav-pass-not-installed");
      c.shape(folder.path());
      const fs::path errors = errors_folder(folder.path());
      for (int i = 0; i < 6; ++i) {
        dump_in(errors, "20261214-10150" + std::to_string(i) + "-1.dmp",
                now - std::chrono::seconds(600 - i));
      }
      // A dump in the hangs subfolder counts with the six above, which makes seven in all.
      dump_in(errors / "hangs", "20261214-101510-2.dmp", now - 600s);
      dump_in(errors, "20261214-101520-3.dmp", now - 600s, "my own notes, not a dump");
      set_consent(consent);
      reporter_.pass_state = std::make_shared<SharedPassState>();
      recorded_ = {};
      // Taken after the evidence is in place, so any dump removed by the pass shows up as a
      // difference.
      const auto before = zav_testkit::folder_tree(folder.path());
      ReportContextSnapshot context;
      context.root = folder.path();
      auto summary = run_report_pass(reporter_, context, now, recording_sender());
      if (c.trimmed) {
        EXPECT_EQ(summary.removed, 3u);  // two of seven dumps and the file that is no dump
        EXPECT_NE(zav_testkit::folder_tree(folder.path()), before);
        // Whether the sender is called in an installation depends on consent, so the checks below
        // apply only to the other folders.
        continue;
      }
      EXPECT_EQ(summary.removed, 0u);
      EXPECT_EQ(recorded_.calls, 0);
      EXPECT_EQ(zav_testkit::folder_tree(folder.path()), before);
    }
  }
}

}  // namespace
}  // namespace zav_launcher
