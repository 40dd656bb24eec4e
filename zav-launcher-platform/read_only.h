#pragma once

#include <filesystem>

#include "zav-launcher-platform/file.h"

namespace zav_launcher_platform {

// The read-only mark of a file: no write bit for anyone. Execute bits are kept.
// Clears every write bit, or gives the owner the write bit back. Makes no
// change when the entry already has the wanted mark. It looks at the entry
// itself and never follows a link; a link cannot carry the mark and is refused.
// A file with more than one link is refused (kSharedFile): its mode is shared
// with every other name.
SysResult<void> set_read_only(const std::filesystem::path& path, bool read_only);
// Clears every write bit of an open file.
SysResult<void> set_read_only(const File& file);

}  // namespace zav_launcher_platform
