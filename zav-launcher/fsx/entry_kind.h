#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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
bool is_valid_utf8(std::string_view bytes);

}  // namespace zav_launcher
