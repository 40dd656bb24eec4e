#pragma once
// A program run under a reaper: a small process of the launcher's own (the
// program this layer carries, run from memory) that adopts everything the
// program starts. Ending the run ends all of them, wherever they went (a
// session of their own, a parent that exited), and no other child of this
// process: only the reaper is their adoptive parent, never the launcher.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zav-launcher-platform/child_process.h"
#include "zav-launcher-platform/sys_result.h"
#include "zav-launcher-platform/unique_fd.h"

namespace zav_launcher_platform {

struct ReapedStart;

class ReapedChild {
 public:
  // Starts `program` with `arguments` under the reaper, in a session of its
  // own, with this process's environment and folder; its standard output is
  // a pipe to this process, its standard input and error the null device. A
  // program that cannot start is the error of its start.
  static SysResult<ReapedStart> spawn(const std::filesystem::path& program,
                                      const std::vector<std::string>& arguments);

  ReapedChild(ReapedChild&& other) noexcept = default;
  ReapedChild& operator=(ReapedChild&&) = delete;
  ~ReapedChild() { end(); }

  // The program's exit code once it has exited (a death by signal as
  // exit_code_from_wait_status gives it), none when `limit` passes first.
  SysResult<std::optional<std::uint32_t>> wait_for(std::chrono::steady_clock::duration limit);

  // Ends the program if it still runs and everything it started, and waits
  // for the reaper to have done so.
  void end();

 private:
  ReapedChild(ChildProcess reaper, UniqueFd control)
      : reaper_(std::move(reaper)), control_(std::move(control)) {}
  // The reaper's next line, none at the deadline; the reaper gone is an error.
  SysResult<std::optional<std::string>> next_line(std::chrono::steady_clock::time_point deadline);

  ChildProcess reaper_;
  UniqueFd control_;   // closed: the reaper ends what it adopted
  std::string heard_;  // what the reaper said beyond the lines read
  std::optional<std::uint32_t> exit_code_;
};

struct ReapedStart {
  ReapedChild child;
  UniqueFd output;  // the reading end of the program's standard output
};

}  // namespace zav_launcher_platform
