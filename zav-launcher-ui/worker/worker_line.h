#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zav-launcher-ui/bridge/message.h"
#include "zav-launcher-ui/worker/worker_outcome.h"

namespace zav_launcher_ui {

// The longest worker output line the launcher reads, its line feed included.
inline constexpr std::size_t kWorkerLineMax = 131072;

inline constexpr const char* kLineTooLong = "worker output line exceeds 128 KiB";
inline constexpr const char* kResultMismatch =
    "worker result does not match its process exit or requested command";
inline constexpr const char* kNoResult =
    "worker stopped without a result; check the installation and retry";

namespace worker_lines {
struct ProgressRecord {
  nlohmann::json record;
};
struct ResultObject {
  nlohmann::json object;
};
struct LineError {
  std::string message;
};
struct NotProtocol {};
}  // namespace worker_lines

using ParsedWorkerLine = std::variant<worker_lines::ProgressRecord, worker_lines::ResultObject,
                                      worker_lines::LineError, worker_lines::NotProtocol>;

// One line of worker output as the reader delivers it (its line feed may
// still be there).
ParsedWorkerLine parse_worker_line(std::string_view line);

// Nothing when the result's "exit" equals the process's exit code (taken as a
// signed 32-bit value) and its "command" is the action's name.
std::optional<std::string> check_worker_result(Action action, std::int32_t exit_code,
                                               const nlohmann::json& result);

struct SettledRun {
  std::int32_t exit_code = 0;
  nlohmann::json result;
};

// The run's outcome from what was read and how the process ended.
std::expected<SettledRun, std::string> missing_worker_result(
    Action action, const user_events::WorkerOutcome& outcome,
    const std::optional<nlohmann::json>& result, const std::optional<std::string>& output_error);

}  // namespace zav_launcher_ui
