#include "zav-launcher/selfupdate/self_check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-platform/child_process.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kGood =
    R"({"build_seq":9,"revision":3,"version":"0.7.0","commit":"0123456789012345678901234567890123456789","signature_pinned":true})";

// A small child program: a shell script that answers as told.
fs::path stub(const zav_testkit::TempDir& dir, const std::string& body) {
  const fs::path path = dir / "stub.exe";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string printf_of(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '%')
      escaped += "%%";
    else
      escaped += c;
  }
  return "printf '" + escaped + "'";
}

// Whether pid ends soon: a SIGKILL sent is not yet a process gone. Gone, or a
// zombie its new parent has yet to reap, is ended.
bool ends(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (!stat || close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Identity, LineIsCompactInDeclarationOrder) {
  const Identity id{8, 3, "0.6.0-alpha", std::string(40, 'a'), true};
  EXPECT_EQ(identity_line(id), R"({"build_seq":8,"revision":3,"version":"0.6.0-alpha","commit":")" +
                                   std::string(40, 'a') +
                                   R"(","signature_pinned":true})"
                                   "\n");
  EXPECT_EQ(read_identity_answer(identity_line(id)), id);
}

TEST(Identity, AnswerReadingRules) {
  const std::string good = kGood;
  struct Case {
    std::string answer;
    bool reads;
  } cases[] = {
      {good + "\n", true},
      {"\n \t\n\xC2\xA0\n" + good + "\n", true},  // blank lines, a no-break space among them
      {good + "\r\n", true},
      {"\xE2\x80\x83" + good + " \xE3\x80\x80\n", true},  // Unicode spaces around the line
      {good + "\nanything after is never read {", true},
      {good, true},
      {"starting\n" + good + "\n", false},
      {good + " trailing\n", false},
      {good + good + "\n", false},
      {R"({"build_seq":9,"build_seq":9,"revision":3,"version":"v"})"
       "\n",
       false},
      {R"({"build_seq":9,"revision":3})"
       "\n",
       false},
      {R"({"build_seq":-9,"revision":3,"version":"v"})"
       "\n",
       false},
      {R"({"build_seq":9,"revision":4294967296,"version":"v"})"
       "\n",
       false},
      {"", false},
      {"\n\n  \n", false},
      // Overlong spellings of a space are not white space, nor UTF-8.
      {"\xC0\xA0" + good + "\n", false},
      {good + "\xF0\x82\x80\x83\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_identity_answer(c.answer).has_value(), c.reads) << c.answer;

  auto lenient = read_identity_answer(
      R"({"extra":[1,{"a":2}],"build_seq":9,"revision":3,"version":"v","commit":null})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(*lenient, (Identity{9, 3, "v", "", false}));
}

// The table the publishing tool reads its builds' answers by, too.
TEST(Identity, TheSharedAnswerTable) {
  std::ifstream in(std::string(ZAV_SOURCE_DIR) +
                   "/zav-launcher/selfupdate/tests/identity_answer_cases.json");
  const auto table = nlohmann::json::parse(in);
  for (const auto& c : table.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    std::string answer;
    if (c.contains("answer_hex")) {
      const auto hex = c.at("answer_hex").get<std::string>();
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        answer += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    } else {
      answer = c.at("answer").get<std::string>();
    }
    const auto read = read_identity_answer(answer);
    const auto& want = c.at("identity");
    if (want.is_null()) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(
        *read,
        (Identity{want.at("build_seq").get<std::uint64_t>(),
                  want.at("revision").get<std::uint32_t>(), want.at("version").get<std::string>(),
                  want.at("commit").get<std::string>(), want.at("signature_pinned").get<bool>()}));
  }
}

TEST(SelfCheck, AnswersAndRefusals) {
  const std::string good = kGood;
  const std::string unpinned = R"({"build_seq":9,"revision":3,"version":"0.7.0"})";
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {printf_of("\\n\\n" + good + "\\n"), ""},
      {printf_of(good + "\\r\\n"), ""},
      {"[ \"$1\" = --self-check ] || exit 7\n" + printf_of(good + "\\n"), ""},
      {printf_of("hello\\n" + good + "\\n"), "launcher self-check: no identity line"},
      {printf_of(good + "{}\\n"), "launcher self-check: no identity line"},
      {printf_of(R"({"build_seq":8,"revision":3,"version":"x","signature_pinned":true})"
                 "\\n"),
       "launcher self-check: build 9 reports itself as build 8"},
      {printf_of(unpinned + "\\n"),
       "launcher self-check: build 9 does not enforce the signature pin"},
      {printf_of(good + "\\n") + "\nexit 1", "launcher self-check: exited with exit code: 1"},
      {"kill -SEGV $$", "launcher self-check: exited with exit code: 0xc0000005"},
      // 20 KiB of output: only the first 16 KiB are read.
      // The reader may close the pipe before the rest is written: that must not fail the child.
      {"trap '' PIPE\n" + printf_of(good + "\\n") +
           "\nhead -c 20480 /dev/zero | tr '\\0' x\nexit 0",
       ""},
      {"trap '' PIPE\nhead -c 20480 /dev/zero | tr '\\0' ' '\n" + printf_of(good + "\\n") +
           "\nexit 0",
       "launcher self-check: no identity line"},
  };
  for (const auto& c : cases) {
    zav_testkit::TempDir dir;
    auto result = run_self_check(stub(dir, c.body), 9);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.body << ": " << result.error().message;
      EXPECT_EQ(result->version, "0.7.0");
    } else {
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error().message, c.error) << c.body;
      EXPECT_EQ(result.error().error_class, ErrorClass::kBadRelease);
    }
  }
}

TEST(SelfCheck, ALauncherBuildAnswers) {
  auto identity = run_self_check(fs::path(ZAV_BIN_DIR) / "zav_swap_launcher_9", 9);
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->version, "0.9.0");
  EXPECT_EQ(identity->revision, 3u);
  EXPECT_EQ(identity->commit.size(), 40u);
  EXPECT_TRUE(identity->signature_pinned);
  auto other = run_self_check(fs::path(ZAV_BIN_DIR) / "zav_swap_launcher_8", 9);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "launcher self-check: build 9 reports itself as build 8");
}

TEST(SelfCheck, NoStartNoExitAndAGrandchildHoldingTheOutput) {
  zav_testkit::TempDir dir;
  auto missing = run_self_check(dir / "absent.exe", 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "launcher self-check: No such file or directory (os error 2)");

  const SelfCheckLimits quick{1000ms, 300ms};
  const auto started = std::chrono::steady_clock::now();
  auto hang = run_self_check(stub(dir, "echo $$ > \"$0.pid\"\nexec sleep 30"), 9, quick);
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error().message, "launcher self-check: no answer within 1 s");
  // Far short of the child's 30 s however loaded the machine: it was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
  // The hanging child was killed and reaped.
  std::ifstream pid_file(dir / "stub.exe.pid");
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);

  auto held = run_self_check(stub(dir, printf_of(std::string(kGood) + "\\n") +
                                           "\nsleep 30 &\necho $! > \"$0.pid\"\nexit 0"),
                             9, quick);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "launcher self-check: output did not close");
  std::ifstream grandchild(dir / "stub.exe.pid");
  grandchild >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ends(pid)) << "the grandchild " << pid << " outlived the check";
}

// Python that blanks every byte of its environment in place, as setproctitle
// does, writes its process id to the file its argument names and waits.
constexpr const char* kEnvironmentRewriter = R"(import ctypes, sys, time
environ = ctypes.POINTER(ctypes.c_void_p).in_dll(ctypes.CDLL(None), "environ")
i = 0
while environ[i]:
    ctypes.memset(environ[i], 0, len(ctypes.string_at(environ[i])))
    i += 1
with open(sys.argv[1], "w") as f:
    f.write(str(__import__("os").getpid()))
time.sleep(600)
)";

TEST(SelfCheck, WhatTheBuildStartedEndsWithTheCheckWhereverItWent) {
  struct Case {
    const char* name;
    std::string started;  // leaves its process id in "$0.pid", its output elsewhere
  } cases[] = {
      {"a session of its own", "setsid sh -c 'echo $$ > \"$0.pid\"; exec sleep 600' \"$0\""},
      {"its environment rewritten in place", "setsid python3 \"$0.py\" \"$0.pid\""},
  };
  // A child of the checking process's own, as the window's workers and the
  // game are: the check leaves it alone and adopts nothing of its.
  zav_launcher_platform::ChildCommand sleeper;
  sleeper.executable = "/bin/sleep";
  sleeper.arguments = {"600"};
  auto sibling = zav_launcher_platform::ChildProcess::spawn(sleeper);
  ASSERT_TRUE(sibling);
  for (const auto& c : cases) {
    zav_testkit::TempDir dir;
    std::ofstream(dir / "stub.exe.py") << kEnvironmentRewriter;
    // The answer is taken, and the process ends with the check all the same.
    auto answered =
        run_self_check(stub(dir, c.started + " </dev/null >/dev/null 2>&1 &\n" +
                                     "while [ ! -s \"$0.pid\" ]; do sleep 0.01; done\n" +
                                     printf_of(std::string(kGood) + "\\n")),
                       9);
    ASSERT_TRUE(answered) << c.name << ": " << answered.error().message;
    std::ifstream pid_file(dir / "stub.exe.pid");
    pid_t pid = 0;
    pid_file >> pid;
    ASSERT_GT(pid, 0) << c.name;
    EXPECT_TRUE(ends(pid)) << c.name << ": the process " << pid << " outlived the check";
  }
  int subreaper = -1;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
  EXPECT_EQ(subreaper, 0) << "the checking process adopts orphans";
  auto still = sibling->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "the check ended a child it did not start";
  (void)sibling->kill();
  (void)sibling->wait();
}

}  // namespace
}  // namespace zav_launcher
