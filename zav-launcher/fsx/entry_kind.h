#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "zav-release/utf8.h"

namespace zav_launcher {

// How the file layer treats an entry, from its own metadata (links not
// followed). Links, FIFOs, sockets and device nodes are all "reparse": they are
// reported and never opened or entered.
enum class EntryKind { kFile, kDirectory, kReparse };

EntryKind entry_kind(std::filesystem::file_type type);

// A directory entry's name as UTF-8 text; invalid sequences become U+FFFD, so
// such a name matches no manifest path.
std::string name_text(const std::filesystem::path& name);

// Whether the bytes are valid UTF-8.
using zav_release::is_valid_utf8;

}  // namespace zav_launcher
