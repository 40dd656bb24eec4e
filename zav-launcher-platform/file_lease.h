#pragma once
// Whether another process still writes a file (a crash dump being written by
// the game client).

#include <filesystem>

namespace zav_launcher_platform {

enum class WriterCheck {
  kAbsent,       // no such file
  kNoWriter,     // nobody holds it open for writing
  kWriterHolds,  // some process holds it open for writing
  kCannotTell,   // the file could not be opened to ask
};

// Asks for a read lease and gives it straight back: the system refuses one
// while any process holds the file open for writing. A link is not followed
// and a FIFO does not block.
WriterCheck check_for_writer(const std::filesystem::path& path);

}  // namespace zav_launcher_platform
