#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zav_launcher_ui::user_events {

// The child's exit code, or the text of a failed wait.
using WorkerOutcome = std::variant<std::uint32_t, std::string>;

}  // namespace zav_launcher_ui::user_events
