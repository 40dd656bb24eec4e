#pragma once
// The download figures of one install or update as the player is shown them,
// from its first run through every pause and resume.
//
// A resumed run counts only what is left: files already in place are not in
// its totals, and a kept part is counted in only when its download starts
// again. Shown as they come, its figures would step back from where the pause
// left them. So a run's download lines are shown against the whole release
// its plan line names (files in place count as done), and never below what
// was shown before for that release. A copy phase keeps its own figures: it
// is a new step under a label of its own.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace zav_launcher_ui {

struct TransferFigures {
  std::string release;
  std::uint64_t plan_bytes = 0;
  std::uint64_t plan_files = 0;
  // The current run's plan line was seen; lines before it are left alone.
  bool planned = false;
  std::uint64_t shown_bytes = 0;
  std::uint64_t shown_files = 0;
};

// Takes one progress record of an install or update run: a plan line records
// the plan (another release starts from nothing); a download line is rewritten
// in place to the whole release's figures.
void show_whole_transfer(TransferFigures& figures, nlohmann::json& record);

}  // namespace zav_launcher_ui
