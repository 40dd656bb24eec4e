/*
 * Builds each prefixed line in full, then writes and flushes it under one lock.
 */
#include "zav-launcher/progress/worker_lines.h"

#include <cstdio>
#include <string>

namespace zav_launcher {

void emit_line(std::string_view payload) {
  std::string line;
  line.reserve(payload.size() + 16);
  line.append("zav-launcher: ").append(payload).push_back('\n');
  // The unlocked calls below take no lock themselves, so this one keeps lines whole between
  // threads.
  flockfile(stdout);
  (void)fwrite_unlocked(line.data(), 1, line.size(), stdout);
  (void)fflush_unlocked(stdout);
  funlockfile(stdout);
}

}  // namespace zav_launcher
