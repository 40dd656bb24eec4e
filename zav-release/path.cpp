#include "zav-release/path.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace zav_release {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_path_char(char c) {
  if (is_lower(c) || is_digit(c) || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '/':
    case ' ':
    case '!':
    case '&':
    case '(':
    case ')':
    case '-':
    case '.':
    case '_':
      return true;
    default:
      return false;
  }
}

// Windows refuses these stems in any case and with any extension.
bool is_reserved_device_name(std::string_view segment) {
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string folded = ascii_lowercase(stem);
  if (folded == "con" || folded == "prn" || folded == "aux" || folded == "nul") return true;
  return folded.size() == 4 && (folded.starts_with("com") || folded.starts_with("lpt")) &&
         is_digit(folded[3]);
}

std::unexpected<ReleaseError> path_error(std::string_view path, std::string_view reason) {
  return std::unexpected<ReleaseError>(ReleaseError::Path{std::string(path), reason});
}

std::expected<void, ReleaseError> validate_segment(std::string_view path,
                                                   std::string_view segment) {
  if (segment.empty()) return path_error(path, "empty segment");
  if (segment.size() > MAX_RELEASE_SEGMENT_BYTES) {
    return path_error(path, "segment longer than 100 bytes");
  }
  if (segment == "." || segment == "..") return path_error(path, "'.' or '..' segment");
  if (segment.front() == ' ') return path_error(path, "segment starts with a space");
  if (segment.back() == '.' || segment.back() == ' ') {
    return path_error(path, "segment ends with '.' or space");
  }
  if (is_reserved_device_name(segment)) return path_error(path, "reserved device name");
  return {};
}

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return out;
}

std::expected<void, ReleaseError> validate_release_path(std::string_view path) {
  if (path.empty()) return path_error(path, "empty");
  if (path.size() > MAX_RELEASE_PATH_BYTES) return path_error(path, "longer than 160 bytes");
  for (char c : path) {
    if (is_path_char(c)) continue;
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return path_error(path, "control character");
    if (byte >= 0x80) return path_error(path, "non-ASCII byte");
    return path_error(path, "character outside A-Z a-z 0-9 space ! & ( ) - . _");
  }
  if (path.front() == '/' || path.back() == '/') {
    return path_error(path, "leading or trailing '/'");
  }
  if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1 >
      MAX_RELEASE_PATH_SEGMENTS) {
    return path_error(path, "more than 8 segments");
  }
  std::string_view rest = path;
  for (;;) {
    const std::size_t slash = rest.find('/');
    if (auto ok = validate_segment(path, rest.substr(0, slash)); !ok) return ok;
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

std::expected<void, ReleaseError> check_case_folding(std::span<const FileEntry> files) {
  // Folded paths are kept in one vector reserved up front, so the views the
  // tables are keyed by stay valid.
  std::vector<std::string> folded;
  folded.reserve(files.size());

  struct DirectorySeen {
    std::string_view written_prefix;
    std::string_view first_file;
  };
  std::unordered_map<std::string_view, std::string_view> files_seen;
  std::unordered_map<std::string_view, DirectorySeen> directories_seen;
  files_seen.reserve(files.size());

  for (const FileEntry& file : files) {
    const std::string_view written = file.path;
    const std::string_view key = folded.emplace_back(ascii_lowercase(written));
    if (auto [it, inserted] = files_seen.try_emplace(key, written); !inserted) {
      return std::unexpected<ReleaseError>(
          ReleaseError::CaseCollision{std::string(it->second), std::string(written)});
    }
    for (std::size_t slash = written.find('/'); slash != std::string_view::npos;
         slash = written.find('/', slash + 1)) {
      const std::string_view prefix = written.substr(0, slash);
      auto [it, inserted] =
          directories_seen.try_emplace(key.substr(0, slash), DirectorySeen{prefix, written});
      if (!inserted && it->second.written_prefix != prefix) {
        return std::unexpected<ReleaseError>(
            ReleaseError::CaseCollision{std::string(it->second.first_file), std::string(written)});
      }
    }
  }

  // A name used both as a file and as a folder; sorting makes the reported
  // pair independent of table order.
  std::vector<std::string_view> clashes;
  for (const auto& [name, directory] : directories_seen) {
    if (files_seen.contains(name)) clashes.push_back(name);
  }
  if (clashes.empty()) return {};
  const std::string_view first = *std::min_element(clashes.begin(), clashes.end());
  return std::unexpected<ReleaseError>(ReleaseError::CaseCollision{
      std::string(files_seen.at(first)), std::string(directories_seen.at(first).first_file)});
}

bool is_channel_name(std::string_view name) {
  if (name.empty() || name.size() > 16 || !is_lower(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

bool is_release_id(std::string_view id) {
  if (id.empty() || id.size() > 24) return false;
  auto alnum = [](char c) { return is_lower(c) || is_digit(c); };
  if (!alnum(id.front()) || !alnum(id.back())) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_platform_name(std::string_view platform) {
  if (platform.empty() || platform.size() > 32) return false;
  return std::all_of(platform.begin(), platform.end(),
                     [](char c) { return is_lower(c) || is_digit(c) || c == '_' || c == '-'; });
}

bool is_hash_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return is_digit(c) || (c >= 'a' && c <= 'f');
         });
}

}  // namespace zav_release
