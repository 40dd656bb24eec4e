#include "zav-launcher/fsx/entry_kind.h"

namespace zav_launcher {

namespace fs = std::filesystem;

EntryKind entry_kind(fs::file_type type) {
  switch (type) {
    case fs::file_type::regular:
      return EntryKind::kFile;
    case fs::file_type::directory:
      return EntryKind::kDirectory;
    default:
      return EntryKind::kReparse;
  }
}

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t valid_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (b(1) < low || b(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string name_text(const fs::path& name) {
  const std::string& raw = name.native();
  std::string text;
  text.reserve(raw.size());
  std::string_view rest = raw;
  while (!rest.empty()) {
    const std::size_t n = valid_sequence(rest);
    if (n == 0) {
      text.append("\xEF\xBF\xBD");
      rest.remove_prefix(1);
    } else {
      text.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = valid_sequence(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

}  // namespace zav_launcher
