/*
 * Runs a real child program through the worker supervisor and compares the posted events, in
 * order, with the expected ones. A list of steps tells the emitter what to print and how to end;
 * its output goes through the pipe to worker_supervisor_thread, whose posts land in a
 * RecordingProxy. supervise() wraps that path and turns the events into short strings, so a test
 * can compare a whole run at once. Two tests go without it: one needs a closed proxy, the other a
 * spawn that fails.
 */
#include "zav-launcher-ui/runs/worker_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testkit/cpp/launcher_harness.h"
#include "testkit/cpp/scoped_env.h"
#include "zav-launcher-ui/desktop/system_ports.h"
#include "zav-launcher-ui/runs/worker_start.h"
#include "zav-launcher-ui/worker/worker_line.h"

namespace zav_launcher_ui {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path emitter() {
  return std::filesystem::path(ZAV_BIN_DIR) / "zav_worker_emitter";
}

struct Supervised {
  std::vector<std::string> events;  // "line:<text>", "error:<text>", "done:<code or text>"
  std::chrono::milliseconds took{};
};

// Flattens an event to a prefixed string, so that order and content are checked by one vector
// comparison. An exit code and a supervisor error text both become "done:", the code in decimal.
std::string describe(const UserEvent& event) {
  if (auto* line = std::get_if<user_events::WorkerLine>(&event)) return "line:" + line->line;
  if (auto* error = std::get_if<user_events::WorkerOutputError>(&event))
    return "error:" + error->message;
  if (auto* done = std::get_if<user_events::WorkerDone>(&event)) {
    if (auto* code = std::get_if<std::uint32_t>(&done->outcome))
      return "done:" + std::to_string(*code);
    return "done:" + std::get<std::string>(done->outcome);
  }
  return "other";
}

// Starts the emitter with the steps as a worker and supervises it to its end
// on a supervisor thread of its own.
Supervised supervise(const std::vector<std::string>& steps,
                     std::chrono::milliseconds poll = std::chrono::milliseconds(150)) {
  PosixProcessPort processes(nullptr);
  auto spawned = processes.spawn_worker(worker_command(emitter(), steps));
  EXPECT_TRUE(spawned.has_value());
  // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used where a value is
  // returned. The early return keeps the empty result from being dereferenced.
  if (!spawned) return {};
  auto child = std::make_shared<SharedChild>();
  child->process = std::move(spawned->child);
  auto proxy = std::make_shared<zav_testkit::RecordingProxy>();
  const auto start = Clock::now();
  // The thread takes over the pipe's read end, and the lambda is mutable so that it can move the
  // pipe on. The captures by reference hold because the join comes before the function returns.
  std::thread supervisor([&, pipe = std::move(spawned->output)]() mutable {
    worker_supervisor_thread(proxy, child, std::move(pipe), 7, poll);
  });
  supervisor.join();
  Supervised out;
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  for (const auto& event : proxy->events()) {
    out.events.push_back(describe(event));
    std::visit(
        [](const auto& e) {
          // Event types without a run member compile to nothing here; the others must carry the 7
          // given to the supervisor.
          if constexpr (requires { e.run; }) {
            EXPECT_EQ(e.run, 7u);
          }
        },
        event);
  }
  return out;
}

TEST(WorkerOutput, LineLengthCapAtTheBoundary) {
  // The line feed counts towards the cap: 131071 letters and a line feed make 131072 bytes and
  // pass whole, while 131072 letters and a line feed are one byte over.
  const auto run =
      supervise({"fill:131071:a", "text:\\n", "fill:131072:b", "text:\\n", "text:next\\n"});
  ASSERT_EQ(run.events.size(), 4u);
  EXPECT_EQ(run.events[0], "line:" + std::string(131071, 'a') + "\n");
  EXPECT_EQ(run.events[1], std::string("error:") + kLineTooLong);
  // The rest of a cut line is consumed up to its line feed, so the following line starts clean.
  EXPECT_EQ(run.events[2], "line:next\n");
  EXPECT_EQ(run.events[3], "done:0");
}

TEST(WorkerOutput, LongLineWithoutLineFeedAtTheEndIsCut) {
  // Here the end of the output, not a line feed, finishes the cut line, and it is still reported
  // before the exit code.
  const auto run = supervise({"text:a\\n", "fill:200000:c", "exit:4"});
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"line:a\n", std::string("error:") + kLineTooLong, "done:4"}));
}

TEST(WorkerOutput, LastLineWithoutLineFeedAndInvalidUtf8) {
  const auto run = supervise({"hex:61ff62c3280a", "text:tail"});
  // Bytes ff and c3 each become one replacement character; c3 opens a two-byte sequence, but 28
  // cannot continue it and stays as "(". The literal is split because "b" would otherwise be read
  // as part of the hex escape.
  EXPECT_EQ(run.events, (std::vector<std::string>{"line:a\xEF\xBF\xBD"
                                                  "b\xEF\xBF\xBD(\n",
                                                  "line:tail", "done:0"}));
}

TEST(WorkerOutput, ManyLinesInOneBlockAndAcrossBlocks) {
  std::vector<std::string> steps;
  std::vector<std::string> expected;
  // The lines add up to 70890 bytes, more than eight read blocks of 8192, so some lines straddle
  // two blocks and have to be joined.
  for (int i = 0; i < 3000; ++i) {
    steps.push_back("text:zav-launcher: line " + std::to_string(i) + "\\n");
    expected.push_back("line:zav-launcher: line " + std::to_string(i) + "\n");
  }
  expected.push_back("done:0");
  EXPECT_EQ(supervise(steps).events, expected);
}

TEST(WorkerOutput, DoneComesAfterTheExitWhenOutputClosesEarly) {
  // The output ends long before the process does. The supervisor then polls with waits of 1, 2, 4
  // ms and so on up to 150 ms, and posts the end after the real exit.
  const auto run = supervise({"text:x\\n", "close-stdout", "sleep:700", "exit:3"});
  EXPECT_EQ(run.events, (std::vector<std::string>{"line:x\n", "done:3"}));
  EXPECT_GE(run.took, std::chrono::milliseconds(700));
}

// The exit is seen when the output ends, not at the next poll: with a poll
// longer than any test runs, the run still ends.
TEST(WorkerOutput, DoneFollowsTheEndOfTheOutputWithoutAPoll) {
  // The thread is detached and shares ownership of the promise, so a stuck supervisor fails the
  // test after 60 seconds instead of blocking it in a join.
  auto finished = std::make_shared<std::promise<Supervised>>();
  auto result = finished->get_future();
  std::thread([finished] {
    finished->set_value(supervise({"text:r\\n", "exit:5"}, std::chrono::hours(1)));
  }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the supervisor waited for its poll";
  EXPECT_EQ(result.get().events, (std::vector<std::string>{"line:r\n", "done:5"}));
}

// The pipe ends when its last writer closes it. The worker exits at once, but the supervisor joins
// the output thread before it posts the end, so the grandchild sets the time.
TEST(WorkerOutput, GrandchildHoldingThePipeDelaysDone) {
  const auto run = supervise({"grandchild:1200", "text:r\\n", "exit:0"});
  EXPECT_EQ(run.events, (std::vector<std::string>{"line:r\n", "done:0"}));
  EXPECT_GE(run.took, std::chrono::milliseconds(1200));
}

TEST(WorkerOutput, DeathBySignalIsTheFixedCode) {
  struct Case {
    int signal;
    std::uint32_t code;
  };
  // The codes are compared in decimal: 0xC0000005 is expected as "done:3221225477". The unfinished
  // line written before the signal must still arrive.
  for (const Case c :
       {Case{SIGSEGV, 0xC0000005u}, Case{SIGABRT, 0xC0000409u}, Case{SIGKILL, 0xC000013Au}}) {
    const auto run = supervise({"text:half", "signal:" + std::to_string(c.signal)});
    EXPECT_EQ(run.events,
              (std::vector<std::string>{"line:half", "done:" + std::to_string(c.code)}));
  }
}

TEST(WorkerOutput, ChildGetsNoHandOverVariablesAndOnlyThreeDescriptors) {
  const zav_testkit::ScopedEnv lock("ZAV_LAUNCHER_LOCK", "5");
  const zav_testkit::ScopedEnv tray("ZAV_LAUNCHER_TRAY", "1");
  // A descriptor someone forgot to mark close-on-exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  const auto run = supervise({"env", "fds"});
  ::close(leaked);
  // Both variables are set in the parent, so the dashes show that worker_command's empty entries
  // removed them. The extra descriptor must not show up beside 0, 1 and 2.
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"line:env LOCK=- TRAY=-\n", "line:fds 0,1,2\n", "done:0"}));
}

TEST(WorkerOutput, PostsAfterTheLoopEndedDoNotStopTheReading) {
  PosixProcessPort processes(nullptr);
  auto spawned =
      processes.spawn_worker(worker_command(emitter(), {"fill:300000:z", "text:\\n", "exit:0"}));
  ASSERT_TRUE(spawned.has_value());
  auto child = std::make_shared<SharedChild>();
  child->process = std::move(spawned->child);
  auto proxy = std::make_shared<zav_testkit::RecordingProxy>();
  // Posts to a closed proxy are dropped. The supervisor runs on the test's own thread, so it
  // returns only if reading goes on to the end regardless.
  proxy->close();
  // The worker is never blocked on a full pipe: the supervisor still sees its end.
  worker_supervisor_thread(proxy, child, std::move(spawned->output), 1,
                           std::chrono::milliseconds(20));
  EXPECT_TRUE(proxy->events().empty());
}

TEST(WorkerOutput, SpawnOfAMissingProgramFails) {
  PosixProcessPort processes(nullptr);
  auto spawned = processes.spawn_worker(worker_command("/nonexistent/zav-launcher", {"--worker"}));
  // A program that cannot be executed must come back as a spawn error, not as a child that exits
  // with some code.
  ASSERT_FALSE(spawned.has_value());
  EXPECT_NE(spawned.error().find("(os error 2)"), std::string::npos) << spawned.error();
}

}  // namespace
}  // namespace zav_launcher_ui
