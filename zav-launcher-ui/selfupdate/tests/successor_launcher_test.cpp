#include "zav-launcher-ui/selfupdate/successor_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher_ui {
namespace {

// A stand-in successor that reports its arguments, hand-over variables and
// open descriptors, then whether it can take the lock itself.
class Successor : public ::testing::Test {
 protected:
  Successor() {
    zav_testkit::write_text(
        program().string(),
        "#!/bin/sh\n"
        "out='" +
            (dir / "report").string() +
            "'\n"
            "{ echo \"args=$*\"; echo \"lock=${ZAV_LAUNCHER_LOCK-unset}\";"
            " echo \"tray=${ZAV_LAUNCHER_TRAY-unset}\";"
            " echo \"open=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done | tr '\\n' ' ')\";"
            // Read by the shell itself: a child would see the mask the shell
            // blocks everything with while it waits for that child.
            " while read -r key value; do case $key in SigBlk:|SigIgn:)"
            " printf '%s\\t%s\\n' \"$key\" \"$value\";; esac; done < /proc/$$/status;"
            " echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) parent_sid=$(cut -d' ' -f6 "
            "/proc/$PPID/stat)\";"
            " echo \"stderr=$(readlink /proc/$$/fd/2)\";"
            " if [ -n \"$ZAV_LAUNCHER_LOCK\" ]; then echo \"target=$(readlink "
            "/proc/$$/fd/$ZAV_LAUNCHER_LOCK)\"; fi;"
            " } > \"$out.tmp\"\n"
            "mv \"$out.tmp\" \"$out\"\n");
    ::chmod(program().c_str(), 0755);
  }
  std::filesystem::path program() const { return dir / "zav-launcher"; }
  std::string report() {
    const auto path = dir / "report";
    EXPECT_TRUE(zav_testkit::wait_for([&] { return std::filesystem::exists(path); }));
    return zav_testkit::read_text(path.string());
  }

  zav_testkit::TempDir dir{"zav-successor"};
};

TEST_F(Successor, TheLockIsHandedOverUnderItsOwnNumberOnly) {
  const auto lock_path = dir / "TarvenholtLauncher.lock";
  const int opened = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(opened, 3);
  // The lock high up, with room below it for descriptors of this process.
  const int lock = ::fcntl(opened, F_DUPFD_CLOEXEC, 40);
  ::close(opened);
  ASSERT_GE(lock, 40);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  // No other descriptor of this process reaches the child, below the lock or
  // above it, one someone forgot to mark close-on-exec included.
  zav_testkit::write_text((dir / "canary").string(), "");
  const int below = ::open((dir / "canary").c_str(), O_RDONLY);
  ASSERT_LT(below, lock);
  const int above = ::fcntl(below, F_DUPFD_CLOEXEC, lock + 1);
  ASSERT_GT(above, lock);
  std::string text;
  {
    const zav_testkit::ScopedEnv tray("ZAV_LAUNCHER_TRAY", "1");
    zav_launcher_platform::ChildCommand command;
    command.executable = program();
    command.arguments = {"--tray"};
    // The pair the start-up hands a swapped-in launcher, as the successor reads it.
    for (const auto& [name, value] : lock_handover_env(lock)) command.environment[name] = value;
    command.environment["ZAV_LAUNCHER_TRAY"] = std::nullopt;
    command.inherited_descriptor = lock;
    ASSERT_TRUE(spawn_successor_launcher(command).has_value());
    text = report();
  }

  EXPECT_NE(text.find("args=--tray\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lock=" + std::to_string(lock) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tray=unset\n"), std::string::npos) << text;
  EXPECT_NE(text.find("target=" + lock_path.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("open="), std::string::npos) << text;
  EXPECT_EQ(text.find("canary"), std::string::npos) << text;
  // Here the descriptor stays close-on-exec.
  EXPECT_NE(::fcntl(lock, F_GETFD) & FD_CLOEXEC, 0);
  ::close(above);
  ::close(below);
  ::close(lock);
}

TEST_F(Successor, WithoutALockNoVariableAndAStartFailureIsTheSystemText) {
  zav_launcher_platform::ChildCommand command;
  command.executable = program();
  command.environment = {{"ZAV_LAUNCHER_LOCK", std::nullopt}, {"ZAV_LAUNCHER_TRAY", std::nullopt}};
  std::string text;
  {
    const zav_testkit::ScopedEnv lock("ZAV_LAUNCHER_LOCK", "7");
    ASSERT_TRUE(spawn_successor_launcher(command).has_value());
    text = report();
  }
  EXPECT_NE(text.find("args=\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lock=unset\n"), std::string::npos) << text;

  command.executable = dir / "missing";
  auto failed = spawn_successor_launcher(command);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

// The successor starts like every other child: every signal at its default and
// none blocked, whatever this process changed for itself; unlike the client it
// keeps this process's session and standard streams.
TEST_F(Successor, SignalsAreResetButSessionAndStreamsAreKept) {
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  zav_launcher_platform::ChildCommand command;
  command.executable = program();
  auto started = spawn_successor_launcher(command);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ASSERT_TRUE(started.has_value());
  const std::string text = report();

  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  // SIGPIPE is signal 13: bit 12 of the ignored set.
  const auto at = text.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(std::stoull(text.substr(at + 8, 16), nullptr, 16) & (1ull << 12), 0u) << text;
  const auto sid = text.find("sid=");
  ASSERT_NE(sid, std::string::npos) << text;
  const std::string own = text.substr(sid + 4, text.find(' ', sid) - sid - 4);
  EXPECT_NE(text.find("parent_sid=" + own + "\n"), std::string::npos) << text;
  char stderr_target[4096] = {};
  ASSERT_GT(::readlink("/proc/self/fd/2", stderr_target, sizeof stderr_target - 1), 0);
  EXPECT_NE(text.find(std::string("stderr=") + stderr_target + "\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace zav_launcher_ui
