/*
 * Turns what a watch observed into a LaunchVerdict and renders it as JSON and text. decide_verdict
 * settles the result from the stop reason and the trace; apply_new_error_files must run after it,
 * because it overrides that result. No state is kept between calls.
 */
#include "zav-launcher/launch/launch_verdict.h"

#include <cstdio>

#include "zav-portable/json_value.h"
#include "zav-release/quoted_form.h"

namespace zav_launcher {

namespace {

// A name in double quotes: quote and backslash escaped, control characters as
// JSON writes them.
void append_quoted_name(std::string& out, const std::string& name) {
  static constexpr zav_release::EscapeStyle kNameStyle{"\t\n\r", false, true};
  zav_release::append_escaped(out, name, kNameStyle);
}

}  // namespace

nlohmann::json launch_verdict_json(const LaunchVerdict& verdict) {
  nlohmann::json object = nlohmann::json::object();
  object["exit_code"] = zav_portable::or_null(verdict.exit_code);
  object["frames"] = verdict.frames;
  object["inconclusive"] = verdict.inconclusive;
  object["pass"] = verdict.pass;
  object["path"] = verdict.path;
  object["pid"] = verdict.pid;
  object["reason"] = verdict.reason;
  return object;
}

std::string exit_status_text(std::uint32_t exit_code) {
  // The longest text has 21 characters, "exit code: " and ten more in either form, so it fits with
  // its terminator.
  char buffer[32];
  if (exit_code & 0x80000000u) {
    std::snprintf(buffer, sizeof buffer, "exit code: 0x%x", exit_code);
  } else {
    std::snprintf(buffer, sizeof buffer, "exit code: %u", exit_code);
  }
  return buffer;
}

LaunchVerdict decide_verdict(StopReason stop, WatchMode mode, const Trace& trace,
                             std::optional<std::uint32_t> exit_code, std::uint64_t seconds,
                             std::uint32_t pid) {
  LaunchVerdict verdict;
  verdict.frames = trace.last_frames;
  verdict.pid = pid;
  const bool ok = trace.init_ok && trace.create_ok;
  switch (stop) {
    case StopReason::kAlive:
      if (ok && trace.login) {
        verdict.pass = true;
        verdict.path = "alive";
      } else {
        verdict.reason = "login without init/create-scene success: " + trace_text(trace);
      }
      return verdict;
    case StopReason::kDeadline:
      // Neither mode passes at the deadline. A passive watch leaves the client running and so
      // stays undecided, while an explicit one counts the missing scene as a failure.
      if (mode == WatchMode::kPassive) {
        verdict.inconclusive = true;
        verdict.reason =
            "still running without present-scene 1 after " + std::to_string(seconds) + " s";
      } else {
        verdict.reason = "no present-scene 1 within " + std::to_string(seconds) + " s";
      }
      return verdict;
    case StopReason::kExited:
      break;
  }
  const std::uint32_t code = exit_code.value_or(0);
  // The stored number is signed: 0xc0000005 becomes -1073741819 here, while the reason text shows
  // it in hex.
  verdict.exit_code = static_cast<std::int32_t>(code);
  // The first match decides, so the order matters: a client that exits with 0 before login still
  // fails for the missing scene.
  if (!trace.login) {
    verdict.reason = "exited before present-scene 1 (" + exit_status_text(code) + ")";
  } else if (code != 0) {
    verdict.reason = "exited with " + exit_status_text(code);
  } else if (!ok) {
    verdict.reason = "init or create-scene did not succeed: " + trace_text(trace);
  } else if (trace.last_frames >= kOfflineExitFrames && trace.destroy_after_login) {
    // The frame limit is inclusive: 30 frames with a destroy after login pass, 29 do not.
    verdict.pass = true;
    verdict.path = "offline-exit";
  } else {
    verdict.reason =
        "exit 0 without destroy after login and frames >= " + std::to_string(kOfflineExitFrames) +
        ": " + trace_text(trace);
  }
  return verdict;
}

void apply_new_error_files(LaunchVerdict& verdict, const std::set<std::string>& before,
                           const std::set<std::string>& after) {
  std::string list;
  // Only additions count; a name that vanished is ignored. With {a} before and {a, b, c} after,
  // the list reads ["b", "c"].
  for (const std::string& name : after) {
    if (before.contains(name)) continue;
    list += list.empty() ? "[" : ", ";
    append_quoted_name(list, name);
  }
  if (list.empty()) return;
  list += ']';
  // The earlier reason is replaced, while the exit code and frames stay as observed.
  verdict.pass = false;
  verdict.inconclusive = false;
  verdict.reason = "new files in userdata/Errors: " + list;
}

}  // namespace zav_launcher
