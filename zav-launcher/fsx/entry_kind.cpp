/*
 * Sorts file types into the three kinds the file layer handles and turns raw entry names into
 * valid UTF-8 text.
 */
#include "zav-launcher/fsx/entry_kind.h"

namespace zav_launcher {

namespace fs = std::filesystem;

EntryKind entry_kind(fs::file_type type) {
  switch (type) {
    case fs::file_type::regular:
      return EntryKind::kFile;
    case fs::file_type::directory:
      return EntryKind::kDirectory;
    // Also takes none, not_found and unknown, so an undetermined type is never taken for a file.
    default:
      return EntryKind::kReparse;
  }
}

std::string name_text(const fs::path& name) {
  const std::string& raw = name.native();
  std::string text;
  text.reserve(raw.size());
  std::string_view rest = raw;
  while (!rest.empty()) {
    const zav_release::Utf8Char c = zav_release::decode_utf8(rest);
    if (!c.valid) {
      text.append("\xEF\xBF\xBD");
      // Skips a single byte, so decoding resumes right after it: 'a', 0xFF, 'b' becomes 'a',
      // U+FFFD, 'b'.
      rest.remove_prefix(1);
    } else {
      text.append(rest.substr(0, c.length));
      rest.remove_prefix(c.length);
    }
  }
  return text;
}

}  // namespace zav_launcher
