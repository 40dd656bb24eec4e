/*
 * Runs a downloaded build with `--self-check` and returns its identity only if the exit code,
 * build number and signature pin all fit. A detached thread reads the child's output and passes it
 * through a SelfCheckChannel to run_self_check, which waits first for the exit and then for the
 * bytes, each with its own limit. The channel is shared so that the thread can still send after
 * the caller has given up.
 */
#include "zav-launcher/selfupdate/self_check.h"

#include <array>
#include <cstdio>
#include <span>
#include <thread>
#include <utility>

#include "zav-launcher-platform/fd_io.h"
#include "zav-launcher-platform/reaped_child.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/launch/launch_verdict.h"

namespace zav_launcher {

namespace {

CoreError failure(std::string_view text) {
  return core_error(ErrorClass::kBadRelease, "launcher self-check: " + std::string(text));
}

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
  // The predicate also covers bytes sent before this call, whose notification nobody was waiting
  // for.
  if (!arrived_.wait_for(lock, wait, [&] { return bytes_.has_value(); })) return std::nullopt;
  return std::move(bytes_);
}

void self_check_output_thread(zav_launcher_platform::UniqueFd pipe,
                              std::shared_ptr<SelfCheckChannel> channel) {
  auto bytes = zav_launcher_platform::read_up_to(pipe.get(), kSelfCheckOutputCap);
  // A failed read is sent as an empty string, so the caller ends at once with "no identity line"
  // instead of waiting out output_wait.
  channel->send(bytes ? std::move(*bytes) : std::string());
}

std::expected<Identity, CoreError> run_self_check(const std::filesystem::path& path,
                                                  std::uint64_t expected_seq,
                                                  const SelfCheckLimits& limits) {
  // Under a reaper of the check's own: whatever the build starts, in its
  // session or a new one, under a parent that exited or not, ends with the
  // check, whichever way the check ends.
  auto started = zav_launcher_platform::ReapedChild::spawn(path, {"--self-check"});
  if (!started) return std::unexpected(failure(IoError::from(started.error()).display()));
  auto& child = started->child;

  auto channel = std::make_shared<SelfCheckChannel>();
  // Not joined: a grandchild may hold the pipe open for ever, and the reader
  // ends by itself once the pipe closes.
  std::thread(self_check_output_thread, std::move(started->output), channel).detach();

  auto exit_code = child.wait_for(limits.exit_deadline);
  if (!exit_code) return std::unexpected(failure(IoError::from(exit_code.error()).display()));
  // The outer result holds a failed wait, the inner optional is empty when the deadline passed.
  if (!*exit_code) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(limits.exit_deadline).count();
    return std::unexpected(failure("no answer within " + std::to_string(seconds) + " s"));
  }
  if (**exit_code != 0) {
    return std::unexpected(failure("exited with " + exit_status_text(**exit_code)));
  }

  // A clean exit does not prove the pipe is closed, as a grandchild may hold it, hence a second
  // wait; by default the two add up to at most about 35 s.
  auto answer = channel->receive(limits.output_wait);
  if (!answer) return std::unexpected(failure("output did not close"));
  auto identity = read_identity_answer(*answer);
  if (!identity) return std::unexpected(failure("no identity line"));
  // After the swap, on_trial compares the build's own number with the pending record, so a build
  // giving another number would not be recognized as the one on trial.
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
