/*
 * Turns stack frames into JSON objects and gathers them in an array that keeps their order.
 */
#include "zav-launcher/report/stack_frame.h"

namespace zav_launcher {

nlohmann::json frame_to_json(const StackFrame& frame) {
  nlohmann::json out = nlohmann::json::object();
  if (frame.function) out["function"] = *frame.function;
  out["module"] = frame.module;
  out["offset"] = frame.offset;
  if (frame.file) out["file"] = *frame.file;
  if (frame.line) out["line"] = *frame.line;
  out["in_app"] = frame.in_app;
  return out;
}

nlohmann::json frames_to_json(const std::vector<StackFrame>& frames) {
  // Made an array up front, so that an empty stack gives [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const StackFrame& frame : frames) out.push_back(frame_to_json(frame));
  return out;
}

}  // namespace zav_launcher
