#include "zav-release/path.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zav_release {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

using ByteClass = std::array<bool, 256>;

constexpr ByteClass byte_class(std::string_view members) {
  ByteClass table{};
  for (char c : members) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr ByteClass kPathChars =
    byte_class("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/ !&()-._");
constexpr ByteClass kHexLower = byte_class("0123456789abcdef");

bool is_path_char(char c) { return kPathChars[static_cast<unsigned char>(c)]; }

// Windows refuses these stems in any case and with any extension.
bool is_reserved_device_name(std::string_view segment) {
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.size() != 3 && stem.size() != 4) return false;
  char folded[4] = {};
  for (std::size_t i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    folded[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
  }
  const std::string_view name(folded, stem.size());
  if (name == "con" || name == "prn" || name == "aux" || name == "nul") return true;
  return name.size() == 4 && (name.starts_with("com") || name.starts_with("lpt")) &&
         is_digit(name[3]);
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

// An open-addressing hash set of indices (linear probing): the caller keeps
// the keys and resolves an index to its key. Eight bytes a slot and no
// allocation per entry, which matters at 200000 paths.
class IndexTable {
 public:
  explicit IndexTable(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.resize(capacity);
  }

  // The index stored under `key`; when there is none, stores `index` and
  // returns it.
  template <class KeyOf>
  std::uint32_t find_or_insert(std::string_view key, std::uint32_t index, const KeyOf& key_of) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.index_plus_one == 0) {
        slot = Slot{hash, index + 1};
        ++size_;
        return index;
      }
      if (slot.hash == hash && key_of(slot.index_plus_one - 1) == key) {
        return slot.index_plus_one - 1;
      }
    }
  }

  template <class KeyOf>
  std::optional<std::uint32_t> find(std::string_view key, const KeyOf& key_of) const {
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.index_plus_one == 0) return std::nullopt;
      if (slot.hash == hash && key_of(slot.index_plus_one - 1) == key) {
        return slot.index_plus_one - 1;
      }
    }
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t index_plus_one = 0;  // 0: empty
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.index_plus_one == 0) continue;
      std::size_t at = slot.hash & mask;
      while (slots_[at].index_plus_one != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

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
  // Every folded path goes into one buffer; file i's folded path is
  // folded[offsets[i], offsets[i + 1]).
  std::size_t total = 0;
  for (const FileEntry& file : files) total += file.path.size();
  std::string folded;
  folded.reserve(total);
  std::vector<std::size_t> offsets;
  offsets.reserve(files.size() + 1);
  offsets.push_back(0);
  for (const FileEntry& file : files) {
    for (char c : file.path)
      folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c);
    offsets.push_back(folded.size());
  }
  const auto folded_path = [&](std::uint32_t i) {
    return std::string_view(folded).substr(offsets[i], offsets[i + 1] - offsets[i]);
  };

  struct DirectorySeen {
    std::string_view folded_prefix;
    std::uint32_t first_file;  // index of the file that brought it in
  };
  std::vector<DirectorySeen> directories;
  IndexTable files_seen(files.size());
  IndexTable directories_seen(files.size() / 4);
  const auto directory_key = [&](std::uint32_t d) { return directories[d].folded_prefix; };

  std::string_view previous;
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    const std::string_view written = files[i].path;
    const std::string_view key = folded_path(i);
    if (const std::uint32_t seen = files_seen.find_or_insert(key, i, folded_path); seen != i) {
      return std::unexpected<ReleaseError>(
          ReleaseError::CaseCollision{files[seen].path, std::string(written)});
    }
    // Folders spelt exactly as in the previous path were recorded or checked
    // with it already; in a sorted manifest that is most of them.
    const std::size_t shared =
        std::mismatch(written.begin(), written.end(), previous.begin(), previous.end()).first -
        written.begin();
    for (std::size_t slash = written.find('/'); slash != std::string_view::npos;
         slash = written.find('/', slash + 1)) {
      if (slash < shared) continue;
      const auto next = static_cast<std::uint32_t>(directories.size());
      directories.push_back({key.substr(0, slash), i});
      const std::uint32_t seen =
          directories_seen.find_or_insert(key.substr(0, slash), next, directory_key);
      if (seen == next) continue;
      directories.pop_back();
      // Same folded prefix: it must be spelt as the first file spelt it.
      const std::string_view first = files[directories[seen].first_file].path;
      if (first.substr(0, slash) != written.substr(0, slash)) {
        return std::unexpected<ReleaseError>(
            ReleaseError::CaseCollision{std::string(first), std::string(written)});
      }
    }
    previous = written;
  }

  // A name used both as a file and as a folder; sorting makes the reported
  // pair independent of table order.
  const DirectorySeen* clash = nullptr;
  for (const DirectorySeen& d : directories) {
    if (files_seen.find(d.folded_prefix, folded_path) &&
        (clash == nullptr || d.folded_prefix < clash->folded_prefix)) {
      clash = &d;
    }
  }
  if (clash == nullptr) return {};
  const std::uint32_t file = *files_seen.find(clash->folded_prefix, folded_path);
  return std::unexpected<ReleaseError>(
      ReleaseError::CaseCollision{files[file].path, files[clash->first_file].path});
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
  if (text.size() != 64) return false;
  bool all = true;
  for (char c : text) all &= kHexLower[static_cast<unsigned char>(c)];
  return all;
}

}  // namespace zav_release
