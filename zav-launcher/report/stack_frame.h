#pragma once
// One frame of a stack, shared by the client's crash texts and the launcher's
// own fatal errors, and its JSON form in an event.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zav_launcher {

struct StackFrame {
  std::optional<std::string> function;
  std::string module;
  std::string offset;  // "0x" and the offset as the source wrote it
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  bool in_app = false;

  friend bool operator==(const StackFrame&, const StackFrame&) = default;
};

// {"file"?, "function"?, "in_app", "line"?, "module", "offset"}: absent
// optionals leave their key out.
nlohmann::json frame_to_json(const StackFrame& frame);
nlohmann::json frames_to_json(const std::vector<StackFrame>& frames);

}  // namespace zav_launcher
