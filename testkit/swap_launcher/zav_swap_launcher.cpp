// Test-only: a launcher build for the swap harness, made from the self-update
// sources twice (ZAV_BUILD_SEQ 8 and 9). It answers --self-check, takes or
// adopts the instance lock, runs the real start-up step, then behaves as the
// file "behave-<seq>" beside it says:
//   ready       write the readiness marker when the step asked for it, exit 0
//   check-lock  log whether the instance lock is held, then as ready
//   linger      as ready, but run on past the unconfirmed bound after the marker
//   noconfirm   exit 0 without a marker
//   exit1       exit 1 before it is ready
//   term        end by SIGTERM before it is ready
//   hang        never get ready
//   hang-early  hang before the start-up step, once its trial is counted
//   exit-early  exit 1 before the start-up step, once its trial is counted
// Every start appends its lines to "launcher.log" beside it. Optional files:
// "ready-deadline-ms" shortens the wait, "unconfirmed-bound-ms" the life of an
// unconfirmed new build, "no-hard-links" makes link(2) fail
// as on a volume without hard links. With ZAV_TEST_SELF_CHECK_REPLACE set,
// --self-check also puts a changed copy of itself in its own place, as
// something that changes a file between its check and its staging would.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "zav-launcher/core/revision.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/selfupdate/identity.h"
#include "zav-launcher/selfupdate/startup_swap.h"

namespace fs = std::filesystem;
using namespace zav_launcher;

namespace {

constexpr std::uint64_t kSeq = ZAV_BUILD_SEQ;

fs::path g_dir;

void log_line(const std::string& line) {
  const std::string text = line + "\n";
  const int fd =
      ::open((g_dir / "launcher.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string read_small(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

std::string notice_text(const std::optional<LauncherNotice>& notice) {
  if (!notice) return "none";
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, LauncherNotice::Updated>) {
          return "updated|" + std::to_string(n.seq) + "|" + n.version;
        } else {
          const std::string kind =
              std::is_same_v<T, LauncherNotice::RolledBack> ? "rolled_back" : "not_applied";
          return kind + "|" + std::to_string(n.seq) + "|" + n.version + "|" + n.reason + "|" +
                 (n.retry ? "retry" : "no-retry");
        }
      },
      notice->value);
}

int take_lock(const fs::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The handed-over lock: a descriptor of this very lock file.
int adopt_lock(const fs::path& lock_path) {
  const char* text = std::getenv(kLockVariable);
  if (text == nullptr) return -1;
  const int fd = std::atoi(text);
  ::unsetenv(kLockVariable);
  struct stat held, named;
  if (fd < 3 || ::fstat(fd, &held) != 0 || ::stat(lock_path.c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    return -1;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--self-check") {
    std::fputs(identity_line(Identity{kSeq, LAUNCHER_REVISION, "0." + std::to_string(kSeq) + ".0",
                                      "0123456789abcdef0123456789abcdef01234567", true})
                   .c_str(),
               stdout);
    if (std::getenv("ZAV_TEST_SELF_CHECK_REPLACE") != nullptr) {
      const fs::path self = argv[0];
      fs::copy_file(self, self.string() + ".x", fs::copy_options::overwrite_existing);
      std::ofstream(self.string() + ".x", std::ios::app) << "changed";
      fs::rename(self.string() + ".x", self);
    }
    return 0;
  }
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  g_dir = exe.parent_path();
  const fs::path lock_path = g_dir / "TarvenholtLauncher.lock";
  const bool handed = std::getenv(kLockVariable) != nullptr;
  int lock_fd = handed ? adopt_lock(lock_path) : take_lock(lock_path);
  log_line("start " + std::to_string(kSeq) + (handed ? " handed" : ""));
  if (lock_fd < 0) {
    log_line("already-running " + std::to_string(kSeq));
    return 3;
  }

  const std::string behaviour = read_small(g_dir / ("behave-" + std::to_string(kSeq)));
  SwapOptions options;
  options.poll = std::chrono::milliseconds(20);
  if (auto ms = read_small(g_dir / "ready-deadline-ms"); !ms.empty()) {
    options.ready_deadline = std::chrono::milliseconds(std::stoll(ms));
  }
  if (auto ms = read_small(g_dir / "unconfirmed-bound-ms"); !ms.empty()) {
    options.unconfirmed_bound = std::chrono::milliseconds(std::stoll(ms));
  }
  if (fs::exists(g_dir / "no-hard-links")) {
    options.hard_link = [](const fs::path&,
                           const fs::path&) -> zav_launcher_platform::SysResult<void> {
      return std::unexpected(std::error_code(EXDEV, std::system_category()));
    };
  }
  const auto paths = launcher_update_paths(exe);
  const EnvironmentPairs pairs = {{kLockVariable, std::to_string(lock_fd)}};
  // Closed, never unlocked: the successor holds the same lock.
  auto release = [&] {
    ::close(lock_fd);
    lock_fd = -1;
  };
  if (count_launcher_trial(paths, kSeq, pairs, release, options)) {
    log_line("outcome " + std::to_string(kSeq) + " exit=1 confirm=none notice=none");
    return 0;
  }
  if (behaviour == "hang-early") {
    for (;;) ::pause();
  }
  if (behaviour == "exit-early") return 1;
  const auto outcome = apply_pending_launcher_update(
      paths, kSeq, g_dir / "data" / "launcher-update-launcher-live.json", pairs, release, options);
  // The step arms the bound last, so its end lies before this point plus the bound.
  const auto bound_ends_by = std::chrono::steady_clock::now() + options.unconfirmed_bound;
  log_line("outcome " + std::to_string(kSeq) + " exit=" + (outcome.exit ? "1" : "0") +
           " confirm=" + (outcome.confirm_seq ? std::to_string(*outcome.confirm_seq) : "none") +
           " notice=" + notice_text(outcome.notice));
  if (outcome.exit) return 0;
  if (lock_fd < 0 && (lock_fd = take_lock(lock_path)) < 0) {
    log_line("lock-lost " + std::to_string(kSeq));
    return 4;
  }

  if (behaviour == "exit1") return 1;
  if (behaviour == "term") ::raise(SIGTERM);
  if (behaviour == "hang") {
    for (;;) ::pause();
  }
  if (behaviour == "check-lock") {
    const int probe = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    const bool held = probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    log_line(std::string(held ? "lock-held " : "lock-free ") + std::to_string(kSeq));
    if (probe >= 0) ::close(probe);
  }
  if (behaviour != "noconfirm" && outcome.confirm_seq) {
    fault_point("su-ui-confirm");
    (void)write_healthy_marker(paths, *outcome.confirm_seq);
  }
  if (behaviour == "linger")
    std::this_thread::sleep_until(bound_ends_by + std::chrono::milliseconds(200));
  log_line("ready " + std::to_string(kSeq));
  return 0;
}
