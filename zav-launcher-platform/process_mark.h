#pragma once
// A mark every process a program starts inherits through its environment, and
// the end of every process of this account that still carries it: one that
// left its parent's session and group (setsid) is found by its mark too.

#include <string>

namespace zav_launcher_platform {

struct ProcessMark {
  std::string variable;  // the environment variable's name
  std::string value;     // random, so no other program's processes carry it
};

// A fresh mark under `variable`.
ProcessMark new_process_mark(std::string variable);

// Ends (SIGKILL) every process whose environment holds the mark, looking again
// until a look finds none left; a process this account may not inspect is
// skipped.
void end_marked_processes(const ProcessMark& mark);

}  // namespace zav_launcher_platform
