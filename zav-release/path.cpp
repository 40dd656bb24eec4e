#include "zav-release/path.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "zav-portable/ascii.h"
#include "zav-portable/text.h"

namespace zav_release {

namespace {

using zav_portable::is_ascii_digit;
using zav_portable::is_ascii_lower;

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
  const std::string name = zav_portable::ascii_lowercase(stem);
  if (name == "con" || name == "prn" || name == "aux" || name == "nul") return true;
  return name.size() == 4 && (name.starts_with("com") || name.starts_with("lpt")) &&
         is_ascii_digit(name[3]);
}

std::unexpected<ReleaseError> path_error(std::string_view path, std::string_view reason) {
  return fail(ReleaseError::Path{std::string(path), reason});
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

using zav_portable::ascii_lower;

// FNV-1a over the folded bytes, so names that differ only in ASCII letter
// case hash alike without a folded copy being made.
std::uint32_t folded_hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : text) {
    h ^= static_cast<unsigned char>(ascii_lower(c));
    h *= 1099511628211ull;
  }
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

bool folded_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(ascii_lower(x)) < static_cast<unsigned char>(ascii_lower(y));
  });
}

// An open-addressing hash set of indices (linear probing): the caller keeps
// the keys, gives each lookup its hash and tells whether a stored index
// holds the key sought. Eight bytes a slot and no allocation per entry,
// which matters at 200000 paths.
class IndexTable {
 public:
  explicit IndexTable(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.resize(capacity);
  }

  // The index stored for the key; when there is none, stores `index` and
  // returns it.
  template <class Matches>
  std::uint32_t find_or_insert(std::uint32_t hash, std::uint32_t index, const Matches& matches) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.index_plus_one == 0) {
        slot = Slot{hash, index + 1};
        ++size_;
        return index;
      }
      if (slot.hash == hash && matches(slot.index_plus_one - 1)) return slot.index_plus_one - 1;
    }
  }

  template <class Matches>
  std::optional<std::uint32_t> find(std::uint32_t hash, const Matches& matches) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.index_plus_one == 0) return std::nullopt;
      if (slot.hash == hash && matches(slot.index_plus_one - 1)) return slot.index_plus_one - 1;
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
  // Both tables hold indices; names are compared folded, byte by byte, so no
  // folded copy of the paths is made.
  struct DirectorySeen {
    std::uint32_t first_file;  // the file that brought the folder in
    std::uint32_t length;      // the folder's prefix is that file's path up to here
    std::string_view prefix(std::span<const FileEntry> all) const {
      return std::string_view(all[first_file].path).substr(0, length);
    }
  };
  std::vector<DirectorySeen> directories;
  IndexTable files_seen(files.size());
  IndexTable directories_seen(files.size() / 4);

  std::string_view previous;
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    const std::string_view written = files[i].path;
    const std::uint32_t seen =
        files_seen.find_or_insert(folded_hash(written), i, [&](std::uint32_t f) {
          return zav_portable::ascii_equal_ignoring_case(files[f].path, written);
        });
    if (seen != i) {
      return fail(ReleaseError::CaseCollision{files[seen].path, std::string(written)});
    }
    // Folders spelt exactly as in the previous path were recorded or checked
    // with it already; in a sorted manifest that is most of them.
    const std::size_t shared =
        std::mismatch(written.begin(), written.end(), previous.begin(), previous.end()).first -
        written.begin();
    for (std::size_t slash = written.find('/'); slash != std::string_view::npos;
         slash = written.find('/', slash + 1)) {
      if (slash < shared) continue;
      const std::string_view prefix = written.substr(0, slash);
      const auto next = static_cast<std::uint32_t>(directories.size());
      const std::uint32_t found =
          directories_seen.find_or_insert(folded_hash(prefix), next, [&](std::uint32_t d) {
            return zav_portable::ascii_equal_ignoring_case(directories[d].prefix(files), prefix);
          });
      if (found == next) {
        directories.push_back({i, static_cast<std::uint32_t>(slash)});
      } else if (directories[found].prefix(files) != prefix) {
        // The same folder must be spelt as the first file spelt it.
        return fail(ReleaseError::CaseCollision{files[directories[found].first_file].path,
                                                std::string(written)});
      }
    }
    previous = written;
  }

  // A name used both as a file and as a folder; the smallest folded name is
  // reported, so the pair does not depend on table order.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> clash;  // file, folder
  for (std::uint32_t d = 0; d < directories.size(); ++d) {
    const std::string_view prefix = directories[d].prefix(files);
    const auto file = files_seen.find(folded_hash(prefix), [&](std::uint32_t f) {
      return zav_portable::ascii_equal_ignoring_case(files[f].path, prefix);
    });
    if (file && (!clash || folded_less(prefix, directories[clash->second].prefix(files)))) {
      clash = {{*file, d}};
    }
  }
  if (!clash) return {};
  return fail(ReleaseError::CaseCollision{files[clash->first].path,
                                          files[directories[clash->second].first_file].path});
}

bool is_channel_name(std::string_view name) {
  if (name.empty() || name.size() > 16 || !is_ascii_lower(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_lower(c) || is_ascii_digit(c) || c == '-'; });
}

bool is_release_id(std::string_view id) {
  if (id.empty() || id.size() > 24) return false;
  auto alnum = [](char c) { return is_ascii_lower(c) || is_ascii_digit(c); };
  if (!alnum(id.front()) || !alnum(id.back())) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::optional<std::string> release_id_fault(std::string_view id) {
  if (!is_release_id(id)) return "does not match the release id rule";
  auto as_folder = validate_release_path(id);
  if (as_folder) return std::nullopt;
  const auto* broken = as_folder.error().get_if<ReleaseError::Path>();
  return broken != nullptr ? std::string(broken->reason) : as_folder.error().display();
}

bool is_platform_name(std::string_view platform) {
  if (platform.empty() || platform.size() > 32) return false;
  return std::all_of(platform.begin(), platform.end(), [](char c) {
    return is_ascii_lower(c) || is_ascii_digit(c) || c == '_' || c == '-';
  });
}

bool is_hash_text(std::string_view text) {
  if (text.size() != 64) return false;
  bool all = true;
  for (char c : text) all &= kHexLower[static_cast<unsigned char>(c)];
  return all;
}

}  // namespace zav_release
