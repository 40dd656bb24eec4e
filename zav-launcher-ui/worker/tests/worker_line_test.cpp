/*
 * Feeds worker output lines to parse_worker_line and compares what comes back: a progress record,
 * a result object, an error or a line that is not protocol. Further tests put results through
 * check_worker_result and missing_worker_result, which hold them against the action, the exit code
 * and earlier failures. The last test builds its lines with the core's own writers, so a change of
 * format on one side shows up here.
 */
#include "zav-launcher-ui/worker/worker_line.h"

#include <gtest/gtest.h>

#include <string>

namespace zav_launcher_ui {
namespace {

using nlohmann::json;
using namespace worker_lines;

const std::string P = "zav-launcher: ";

// Another outcome gives a JSON string, which equals no expected object, so the comparison fails
// and prints it.
json progress(const std::string& line) {
  auto parsed = parse_worker_line(line);
  auto* record = std::get_if<ProgressRecord>(&parsed);
  return record ? record->record : json("not a progress record");
}

bool not_protocol(const std::string& line) {
  return std::holds_alternative<NotProtocol>(parse_worker_line(line));
}

// An empty string stands for a line that gave no error; no expected message is empty.
std::string line_error(const std::string& line) {
  auto parsed = parse_worker_line(line);
  auto* error = std::get_if<LineError>(&parsed);
  return error ? error->message : "";
}

TEST(ParseWorkerLine, ProgressLinesAsTheCorePrintsThem) {
  struct Case {
    std::string line;
    json expected;
  };
  // Keys the reader does not keep, such as retained, and words without an equals sign, such as
  // up-to-date, vanish without spoiling the record. The line end is optional. In the launch line
  // +42 is valid, x is skipped and 7 replaces 42.
  const Case cases[] = {
      {P + "phase=download bytes=1048576/52428800 files=3/120 rate_mib_s=12.5\n",
       {{"phase", "download"},
        {"bytes", 1048576},
        {"total_bytes", 52428800},
        {"files", 3},
        {"total_files", 120},
        {"rate_mib_s", 12.5}}},
      {P + "phase=plan release=r2 retained=1 download_files=0 download_bytes=0\n",
       {{"phase", "plan"}, {"release", "r2"}, {"download_files", 0}, {"download_bytes", 0}}},
      {P + "phase=check release=r7 up-to-date\n", {{"phase", "check"}, {"release", "r7"}}},
      {P + "phase=plan release=n reuse_files=1 reuse_bytes=1000 download_files=1 download_bytes=9",
       {{"phase", "plan"},
        {"release", "n"},
        {"reuse_files", 1},
        {"reuse_bytes", 1000},
        {"download_files", 1},
        {"download_bytes", 9}}},
      // Pieces split at any Unicode white space; a key given twice keeps the last valid value.
      {P + "phase=launch\xC2\xA0pid=+42 pid=x pid=7\n", {{"phase", "launch"}, {"pid", 7}}},
      {P + "phase=copy pid=18446744073709551615", {{"phase", "copy"}, {"pid", UINT64_MAX}}},
  };
  for (const auto& c : cases) EXPECT_EQ(progress(c.line), c.expected) << c.line;
}

TEST(ParseWorkerLine, InvalidPiecesAreSkippedOneByOne) {
  struct Case {
    std::string pieces;
    json expected_extra;
  };
  // A bad piece costs its own key, not the record. 18446744073709551616 is one more than 64 bits
  // hold, 1e999 is beyond a double, and a release of 80 characters fits where 81 do not. The first
  // phase stands, so phase=copy after it changes nothing. "release=a b" is two pieces, and the
  // lone b is dropped.
  const Case cases[] = {
      {"bytes=5", json::object()},
      {"bytes=/5", json::object()},
      {"bytes=5/", json::object()},
      {"bytes=-1/5", json::object()},
      {"bytes=1/2/3", json::object()},
      {"pid=", json::object()},
      {"pid=+", json::object()},
      {"pid=18446744073709551616", json::object()},
      {"pid=1=2", json::object()},
      {"release=", {{"release", ""}}},
      {"release=" + std::string(80, 'a'), {{"release", std::string(80, 'a')}}},
      {"release=" + std::string(81, 'a'), json::object()},
      {"release=a/b", json::object()},
      {"release=a+b", json::object()},
      {"release=a b", {{"release", "a"}}},
      {"rate_mib_s=-1", json::object()},
      {"rate_mib_s=inf", json::object()},
      {"rate_mib_s=nan", json::object()},
      {"rate_mib_s=1e999", json::object()},
      {"rate_mib_s=-0", {{"rate_mib_s", 0.0}}},
      {"rate_mib_s=+1.5e1", {{"rate_mib_s", 15.0}}},
      {"phase=copy", json::object()},
      {"files=2/3", {{"files", 2}, {"total_files", 3}}},
  };
  for (const auto& c : cases) {
    json expected = c.expected_extra;
    expected["phase"] = "download";
    EXPECT_EQ(progress(P + "phase=download " + c.pieces + "\n"), expected) << c.pieces;
  }
}

TEST(ParseWorkerLine, LinesOfNoInterest) {
  // A known phase is needed, however well formed the rest. The prefix is matched by case with a
  // single space after it, and result counts only with a space behind it: without one the line is
  // ignored, with one and nothing more it is an error.
  for (const std::string& line : {
           P + "phase=repair-scan release=r2 issues=4\n",
           P + "phase=\n",
           P + "phase=      \n",
           P + "result\n",
           std::string("ZAV-LAUNCHER: result {}\n"),
           P + " result {}\n",
           P + "log something\n",
           std::string("zav-launcher:"),
           std::string(""),
           std::string("hello\n"),
       }) {
    EXPECT_TRUE(not_protocol(line)) << line;
  }
}

TEST(ParseWorkerLine, ResultLines) {
  // White space after the object, the carriage return included, does not spoil the JSON.
  auto parsed = parse_worker_line(P + "result {\"command\":\"update\",\"exit\":0}\r\n \t");
  ASSERT_TRUE(std::holds_alternative<ResultObject>(parsed));
  EXPECT_EQ(std::get<ResultObject>(parsed).object, (json{{"command", "update"}, {"exit", 0}}));

  EXPECT_EQ(line_error(P + "result [1,2]\n"), "worker result is not an object");
  EXPECT_EQ(line_error(P + "result \"x\"\n"), "worker result is not an object");
  // rfind at position 0 compares the start alone, as further text may follow it. Nothing at all, a
  // word after the object and a missing brace are each refused as invalid, apart from valid JSON
  // of the wrong kind.
  EXPECT_EQ(line_error(P + "result \n").rfind("invalid worker result: ", 0), 0u);
  EXPECT_EQ(line_error(P + "result {} x\n").rfind("invalid worker result: ", 0), 0u);
  EXPECT_EQ(line_error(P + "result {\"a\":1\n").rfind("invalid worker result: ", 0), 0u);
}

TEST(ParseWorkerLine, LengthCap) {
  const std::string head = P + "result {\"pad\":\"";
  const std::string tail = "\"}\n";
  // The filler makes head, x's and tail add up to the cap exactly, with the newline counted; one
  // more byte must fail.
  const std::string exact =
      head + std::string(kWorkerLineMax - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kWorkerLineMax);
  EXPECT_TRUE(std::holds_alternative<ResultObject>(parse_worker_line(exact)));
  EXPECT_EQ(line_error(exact + "x"), "worker output line exceeds 128 KiB");
  // The cap comes first, even for lines of no interest.
  EXPECT_EQ(line_error(std::string(kWorkerLineMax + 1, 'x')), "worker output line exceeds 128 KiB");
}

TEST(CheckWorkerResult, ExitAndCommandMustMatch) {
  struct Case {
    Action action;
    std::int32_t exit;
    json result;
    bool ok;
  };
  // The exit must be an integer equal to the process's code: 0.0 and "0" are refused. 0xC0000005
  // is 3221225477; less 2^32 = 4294967296 it is -1073741819, the form the record must carry.
  const Case cases[] = {
      {Action::Update, 0, {{"exit", 0}, {"command", "update"}}, true},
      {Action::Update, 4, {{"exit", 0}, {"command", "update"}}, false},
      {Action::Repair, 0, {{"exit", 0}, {"command", "update"}}, false},
      {Action::Update, 0, {{"exit", 0.0}, {"command", "update"}}, false},
      {Action::Update, 0, {{"exit", "0"}, {"command", "update"}}, false},
      {Action::Update, 0, {{"command", "update"}}, false},
      {Action::Update, 0, {{"exit", 0}}, false},
      {Action::Update, 0, {{"exit", 0}, {"command", "Update"}}, false},
      {Action::Status, 3, {{"exit", 3}, {"command", "status"}}, true},
      // A death by signal arrives as a code above 2^31: compared as signed 32 bits.
      {Action::Play,
       static_cast<std::int32_t>(0xC0000005u),
       {{"exit", -1073741819}, {"command", "play"}},
       true},
      {Action::Play,
       static_cast<std::int32_t>(0xC0000005u),
       {{"exit", 3221225477u}, {"command", "play"}},
       false},
  };
  for (const auto& c : cases) {
    const auto error = check_worker_result(c.action, c.exit, c.result);
    EXPECT_EQ(!error.has_value(), c.ok) << c.result.dump();
    if (error) {
      EXPECT_EQ(*error, kResultMismatch);
    }
  }
}

TEST(MissingWorkerResult, FirstRuleWins) {
  const json good = {{"exit", 0}, {"command", "install"}};
  using Outcome = user_events::WorkerOutcome;
  struct Case {
    Outcome outcome;
    std::optional<json> result;
    std::optional<std::string> output_error;
    std::string expected;  // empty: success
  };
  // The first two rows carry a matching result that is passed over: a reading error or a process
  // failure decides first. The fourth has exit code 1 against a recorded 0.
  const Case cases[] = {
      {Outcome(0u), good, std::string("bad line"), "bad line"},
      {Outcome(std::string("worker process: boom")), good, std::nullopt, "worker process: boom"},
      {Outcome(0u), std::nullopt, std::nullopt, kNoResult},
      {Outcome(1u), good, std::nullopt, kResultMismatch},
      {Outcome(0u), good, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto settled =
        missing_worker_result(Action::Install, c.outcome, c.result, c.output_error);
    if (c.expected.empty()) {
      ASSERT_TRUE(settled.has_value());
      EXPECT_EQ(settled->exit_code, 0);
      EXPECT_EQ(settled->result, good);
    } else {
      ASSERT_FALSE(settled.has_value());
      EXPECT_EQ(settled.error(), c.expected);
    }
  }
}

}  // namespace
}  // namespace zav_launcher_ui

#include "zav-launcher/core/result_object.h"
#include "zav-launcher/progress/progress.h"

namespace zav_launcher_ui {
namespace {

using namespace std::chrono_literals;

// The reader agrees with the core's own writers, byte for byte.
TEST(ParseWorkerLine, AgreesWithTheCoreWriters) {
  zav_launcher::Progress counters("download", 10 * zav_launcher::kMiB, 4, zav_launcher::kMiB);
  counters.bytes_done = 3 * zav_launcher::kMiB;
  counters.files_done = 1;
  // The time is passed in and not read from the clock, which fixes the rate: 3 MiB in 1.2 seconds
  // is 2.5 MiB/s.
  const std::string payload = zav_launcher::progress_payload(counters, counters.started + 1200ms);
  EXPECT_EQ(progress("zav-launcher: " + payload + "\n"), (nlohmann::json{{"phase", "download"},
                                                                         {"bytes", 3145728},
                                                                         {"total_bytes", 10485760},
                                                                         {"files", 1},
                                                                         {"total_files", 4},
                                                                         {"rate_mib_s", 2.5}}));

  zav_launcher::ResultObject result;
  result.put("command", "update");
  result.put("exit", 0);
  result.put("seconds", 1.25);
  result.put("rename_retries", 0);
  // An accented letter, a line separator, quotes, a backslash and a control character are where
  // two JSON writers may differ in escaping. The value after it is the largest an unsigned 64-bit
  // count can hold.
  result.put("message", "caf\xC3\xA9 \xE2\x80\xA8 \"quoted\" \\ \x01");
  result.put("bytes", UINT64_MAX);
  result.put("nested", {{"b", {1, 2.5, nullptr, true}}, {"a", nlohmann::json::object()}});
  auto parsed = parse_worker_line("zav-launcher: result " + result.serialize() + "\n");
  ASSERT_TRUE(std::holds_alternative<worker_lines::ResultObject>(parsed));
  const auto& object = std::get<worker_lines::ResultObject>(parsed).object;
  // Equal members show that nothing was lost in reading; equal text after writing the object back
  // shows that the spelling is the same too.
  EXPECT_EQ(object, result.members());
  EXPECT_EQ(zav_launcher::compact_json(object), result.serialize());
  EXPECT_FALSE(check_worker_result(Action::Update, 0, object));
}

}  // namespace
}  // namespace zav_launcher_ui
