#include "zav-launcher/selfupdate/self_check.h"

#include <array>
#include <cstdio>
#include <span>
#include <thread>
#include <utility>

#include "zav-launcher-platform/fd_io.h"
#include "zav-launcher-platform/piped_child.h"
#include "zav-launcher-platform/process_mark.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/launch/launch_verdict.h"

namespace zav_launcher {

namespace {

CoreError failure(std::string_view text) {
  return core_error(ErrorClass::kBadRelease, "launcher self-check: " + std::string(text));
}

struct EndMarked {
  const zav_launcher_platform::ProcessMark& mark;
  ~EndMarked() { zav_launcher_platform::end_marked_processes(mark); }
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

void self_check_output_thread(zav_launcher_platform::UniqueFd pipe,
                              std::shared_ptr<SelfCheckChannel> channel) {
  auto bytes = zav_launcher_platform::read_up_to(pipe.get(), kSelfCheckOutputCap);
  channel->send(bytes ? std::move(*bytes) : std::string());
}

std::expected<Identity, CoreError> run_self_check(const std::filesystem::path& path,
                                                  std::uint64_t expected_seq,
                                                  const SelfCheckLimits& limits) {
  zav_launcher_platform::ChildCommand command;
  command.executable = path;
  command.arguments = {"--self-check"};
  command.own_session = true;
  // Whatever the build starts, in its session or a new one, ends with the
  // check, whichever way the check ends.
  const auto mark = zav_launcher_platform::new_process_mark("ZAV_SELF_CHECK_MARK");
  command.environment[mark.variable] = mark.value;
  const EndMarked end_started{mark};
  auto piped = zav_launcher_platform::spawn_piped_child(command);
  if (!piped) return std::unexpected(failure(IoError::from(piped.error()).display()));
  auto* child = &piped->child;

  auto channel = std::make_shared<SelfCheckChannel>();
  // Not joined: a grandchild may hold the pipe open for ever, and the reader
  // ends by itself once the pipe closes.
  std::thread(self_check_output_thread, std::move(piped->output), channel).detach();

  auto waited =
      zav_launcher_platform::wait_with_deadline(*child, limits.exit_deadline, limits.poll);
  if (!waited) return std::unexpected(failure(IoError::from(waited.error()).display()));
  if (waited->end == zav_launcher_platform::DeadlineWait::End::kTimedOut) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(limits.exit_deadline).count();
    return std::unexpected(failure("no answer within " + std::to_string(seconds) + " s"));
  }
  if (waited->exit_code != 0) {
    return std::unexpected(failure("exited with " + exit_status_text(waited->exit_code)));
  }

  auto answer = channel->receive(limits.output_wait);
  if (!answer) return std::unexpected(failure("output did not close"));
  auto identity = read_identity_answer(*answer);
  if (!identity) return std::unexpected(failure("no identity line"));
  if (identity->build_seq != expected_seq) {
    return std::unexpected(failure("build " + std::to_string(expected_seq) +
                                   " reports itself as build " +
                                   std::to_string(identity->build_seq)));
  }
  if (!identity->signature_pinned) {
    return std::unexpected(
        failure("build " + std::to_string(expected_seq) + " does not enforce the signature pin"));
  }
  return std::move(*identity);
}

}  // namespace zav_launcher
