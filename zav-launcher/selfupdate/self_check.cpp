#include "zav-launcher/selfupdate/self_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include "zav-launcher/launch/launch_verdict.h"

#include "zav-launcher-platform/child_process.h"
#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher {

namespace {

CoreError failure(std::string_view text) {
  return core_error(ErrorClass::kBadRelease, "launcher self-check: " + std::string(text));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

void SelfCheckChannel::send(std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    bytes_ = std::move(bytes);
  }
  arrived_.notify_all();
}

std::optional<std::string> SelfCheckChannel::receive(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, wait, [&] { return bytes_.has_value(); })) return std::nullopt;
  return std::move(bytes_);
}

void self_check_output_thread(int pipe_fd, std::shared_ptr<SelfCheckChannel> channel) {
  Fd pipe(pipe_fd);
  std::string bytes;
  std::array<char, 4096> buffer;
  while (bytes.size() < kSelfCheckOutputCap) {
    const std::size_t want = std::min(buffer.size(), kSelfCheckOutputCap - bytes.size());
    const ssize_t n = ::read(pipe.fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  channel->send(std::move(bytes));
}

std::expected<Identity, CoreError> run_self_check(const std::filesystem::path& path, std::uint64_t expected_seq,
                                                  const SelfCheckLimits& limits) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(failure(IoError::system(errno).display()));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  zav_launcher_platform::ChildCommand command;
  command.executable = path;
  command.arguments = {"--self-check"};
  command.stdout_descriptor = write_end.fd;
  auto child = zav_launcher_platform::ChildProcess::spawn(command);
  // Only the child may hold the writing end, or the pipe never reaches its end.
  ::close(write_end.release());
  if (!child) return std::unexpected(failure(IoError::from(child.error()).display()));

  auto channel = std::make_shared<SelfCheckChannel>();
  // Not joined: a grandchild may hold the pipe open for ever, and the reader
  // ends by itself once the pipe closes.
  std::thread(self_check_output_thread, read_end.release(), channel).detach();

  const auto deadline = std::chrono::steady_clock::now() + limits.exit_deadline;
  for (;;) {
    auto status = child->try_wait();
    if (!status) return std::unexpected(failure(IoError::from(status.error()).display()));
    if (*status) {
      if (**status != 0) return std::unexpected(failure("exited with " + exit_status_text(**status)));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill();
      (void)child->wait();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.exit_deadline).count();
      return std::unexpected(failure("no answer within " + std::to_string(seconds) + " s"));
    }
    std::this_thread::sleep_for(limits.poll);
  }

  auto answer = channel->receive(limits.output_wait);
  if (!answer) return std::unexpected(failure("output did not close"));
  auto identity = read_identity_answer(*answer);
  if (!identity) return std::unexpected(failure("no identity line"));
  if (identity->build_seq != expected_seq) {
    return std::unexpected(failure("build " + std::to_string(expected_seq) + " reports itself as build " +
                                   std::to_string(identity->build_seq)));
  }
  if (!identity->signature_pinned) {
    return std::unexpected(failure("build " + std::to_string(expected_seq) + " does not enforce the signature pin"));
  }
  return std::move(*identity);
}

}  // namespace zav_launcher
