/*
 * Starts a program through a carried helper, the reaper, and follows it over a socket pair. spawn
 * passes one end to the reaper and waits for its first line, which says whether the program
 * started; wait_for then reads on until a line reports the exit. Both take their lines from
 * next_line, which keeps input not yet consumed in heard_. end() closes this side's socket and
 * waits for the reaper itself.
 */
#include "zav-launcher-platform/reaped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/fd_io.h"
#include "zav-launcher-platform/pipe.h"
#include "zav-launcher-platform/posix/memory_file.h"
#include "zav-launcher-platform/posix/reaper_program.h"
#include "zav-launcher-platform/posix/repeat_interrupted.h"
#include "zav-portable/text.h"

namespace zav_launcher_platform {

namespace {

using Clock = std::chrono::steady_clock;

// The carried reaper as a file of its own in memory, open for reading only:
// a program is not started while a descriptor may still write it.
SysResult<UniqueFd> reaper_file() {
  auto written = memory_file(reaper_program(), "zav-reaper");
  if (!written) return std::unexpected(written.error());
  const std::string path = "/proc/self/fd/" + std::to_string(written->get());
  // The descriptor from memory_file is writable and cannot be made read-only, so the same file is
  // opened anew through /proc. The writable one closes on return.
  UniqueFd readable(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!readable.valid()) return std::unexpected(last_error());
  return readable;
}

// The reaper's word for a number: "<word> <decimal>".
std::optional<int> said_number(std::string_view line, std::string_view word) {
  // At least one character must follow the space, so "failed" and "failed " give nothing while
  // "failed 2" gives 2.
  if (!line.starts_with(word) || line.size() <= word.size() + 1 || line[word.size()] != ' ') {
    return std::nullopt;
  }
  const auto value =
      zav_portable::parse_digits(line.substr(word.size() + 1), std::numeric_limits<int>::max());
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

SysResult<ReapedStart> ReapedChild::spawn(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments) {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    return std::unexpected(last_error());
  }
  UniqueFd control(ends[0]);
  UniqueFd reapers_end(ends[1]);
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  auto reaper = reaper_file();
  if (!reaper) return std::unexpected(reaper.error());

  ChildCommand command;
  command.executable = "zav-reaper";
  command.executable_descriptor = reaper->get();
  // The reaper is told the number of its socket, then the program, then the program's own
  // arguments.
  command.arguments = {std::to_string(reapers_end.get()), program.string()};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  command.stdout_descriptor = pipe->write_end.get();
  command.inherited_descriptor = reapers_end.get();
  command.own_session = true;
  auto started = ChildProcess::spawn(command);
  if (!started) return std::unexpected(started.error());
  // Only the reaper and the program may hold these, or their ends go unseen.
  reapers_end.reset();
  pipe->write_end.reset();

  ReapedChild child(std::move(*started), std::move(control));
  // No deadline applies: spawn blocks until the reaper sends a line or its end of the socket
  // closes.
  auto first = child.next_line(Clock::time_point::max());
  if (!first) return std::unexpected(first.error());
  if (*first == "started") return ReapedStart{std::move(child), std::move(pipe->read_end)};
  // "failed 2" is returned as ENOENT; a first line of another form becomes EPROTO.
  const auto failed = said_number(first->value_or(""), "failed");
  child.end();
  return std::unexpected(os_error(failed ? *failed : EPROTO));
}

SysResult<std::optional<std::string>> ReapedChild::next_line(Clock::time_point deadline) {
  for (;;) {
    // One read may bring several lines, such as "started" and "exited 0" together, so buffered
    // text is searched before waiting. A line already here is returned even when the deadline has
    // passed.
    if (const auto end = heard_.find('\n'); end != std::string::npos) {
      std::string line = heard_.substr(0, end);
      heard_.erase(0, end + 1);
      return line;
    }
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so that 0.3 ms left waits 1 ms; rounding down would give 0 and spin until the
      // deadline. A wait too long for an int is capped, and the loop waits again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
    }
    pollfd watched{control_.get(), POLLIN, 0};
    const int ready = repeat_interrupted([&] { return ::poll(&watched, 1, wait_ms); });
    if (ready < 0) return std::unexpected(last_error());
    // The top of the loop decides whether the deadline has come or only a capped wait ran out.
    if (ready == 0) continue;
    std::array<std::byte, 256> buffer{};
    auto got = read_some(control_.get(), buffer);
    if (!got) return std::unexpected(got.error());
    // The reaper ended before it said what it had to.
    if (*got == 0) return std::unexpected(os_error(ECHILD));
    heard_.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

SysResult<std::optional<std::uint32_t>> ReapedChild::wait_for(Clock::duration limit) {
  // Adding a huge limit to the present time would overflow, so the comparison is made by
  // subtraction and such a limit means no deadline.
  const auto deadline = limit >= Clock::time_point::max() - Clock::now() ? Clock::time_point::max()
                                                                         : Clock::now() + limit;
  // The exit code is kept, so calls after the exit return it without touching the socket. An empty
  // result means that the limit passed first; the child can be waited for again.
  while (!exit_code_) {
    auto line = next_line(deadline);
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::nullopt;
    // Lines of other kinds are dropped. The number is treated as a wait status, not an exit code:
    // on Linux, exit code 3 is sent as 768.
    if (const auto status = said_number(**line, "exited")) {
      exit_code_ = exit_code_from_wait_status(*status);
    }
  }
  return exit_code_;
}

// A closed control socket marks the work as done, so a second call does nothing.
void ReapedChild::end() {
  if (!control_.valid()) return;
  // Closed before the wait: the reaper can then see the end of the connection, which it could not
  // while this side held its end open.
  control_.reset();
  (void)reaper_.wait();
}

}  // namespace zav_launcher_platform
