#pragma once
// What one report pass did: the upload and the evidence removal fill it in
// place, and the crash-report thread logs its messages.

#include <cstdint>
#include <string>
#include <vector>

namespace zav_launcher {

struct PassSummary {
  std::vector<std::string> messages;
  std::uint64_t spooled_sent = 0;
  std::uint64_t crashes_sent = 0;
  std::uint64_t dumps_sent = 0;
  std::uint64_t removed = 0;
  bool unchanged = false;  // the pass stopped early: nothing had changed
};

}  // namespace zav_launcher
