/*
 * Holds the path-level operations on release files: removing, marking, flushing and naming them.
 * The operations that can fail hand the platform layer's error on as an IoError, except the folder
 * listing, which turns a failure into an empty list. The naming functions work on text alone and
 * do not touch the disk.
 */
#include "zav-launcher/fsx/file_ops.h"

#include <cerrno>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/read_only.h"
#include "zav-launcher/fsx/entry_kind.h"

namespace zav_launcher {

namespace fs = std::filesystem;

IoResult<void> remove_path(const fs::path& path) {
  if (auto removed = zav_launcher_platform::remove_entry(path); !removed) {
    return std::unexpected(IoError::from(removed.error()));
  }
  return {};
}

IoResult<void> set_readonly(const fs::path& path, bool read_only) {
  auto result = zav_launcher_platform::set_read_only(path, read_only);
  if (!result) return std::unexpected(IoError::from(result.error()));
  return {};
}

fs::path temp_sibling(const fs::path& path) {
  fs::path sibling = path;
  // Appends to the text itself; operator/= would instead name a child of the path.
  sibling += kTempSuffix;
  return sibling;
}

// Looks at the end of the whole text, so a full path works as well as a bare name.
bool is_temp_name(const fs::path& path) { return path.native().ends_with(kTempSuffix); }

namespace {

// Names joined by single '/', none of them empty: appending the text whole
// is what appending name by name gives, split once instead of per name.
bool plain_relative(std::string_view path) {
  // Paths with an empty name in them take the slower route below, which appends name by name:
  // under "/r", both "/a" and "a//b" stay inside, as "/r/a" and "/r/a/b".
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  return path.find("//") == std::string_view::npos;
}

}  // namespace

fs::path release_file_path(const fs::path& directory, std::string_view manifest_path) {
  if (plain_relative(manifest_path)) {
    std::string joined;
    joined.reserve(directory.native().size() + 1 + manifest_path.size());
    joined = directory.native();
    // The root "/" gets no second slash, and an empty directory gets none at all, since that would
    // turn a relative result into an absolute one.
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += manifest_path;
    return fs::path(std::move(joined));
  }
  fs::path result = directory;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = manifest_path.find('/', start);
    // For the last name slash is npos; npos - start is then at least the length that is left, and
    // substr cuts it to fit.
    result /= manifest_path.substr(start, slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return result;
}

IoResult<void> sync_file(const fs::path& path) {
  // Opened for reading: fsync needs no write access, so a sealed file can be
  // flushed too.
  auto file = zav_launcher_platform::File::open_read(path);
  if (!file) return std::unexpected(IoError::from(file.error()));
  if (auto synced = file->sync(); !synced) return std::unexpected(IoError::from(synced.error()));
  return {};
}

IoResult<void> make_executable(const fs::path& path) {
  auto info = zav_launcher_platform::node_status(path);
  if (!info) return std::unexpected(IoError::from(info.error()));
  if (info->type != fs::file_type::regular) return {};
  const std::uint32_t mode = info->mode;
  // Shifting a read bit right by two gives the execute bit of the same class: 0644 becomes 0755,
  // 0600 becomes 0700, and 0555 stays as it is.
  const std::uint32_t wanted = mode | ((mode & 0444) >> 2);
  if (wanted == mode) return {};
  if (auto changed = zav_launcher_platform::set_permissions(path, wanted); !changed) {
    return std::unexpected(IoError::from(changed.error()));
  }
  return {};
}

std::vector<std::string> listed_names(const zav_launcher_platform::Folder& folder) {
  std::vector<std::string> names;
  auto listed = zav_launcher_platform::list_at(folder.get());
  if (!listed) return names;
  // Different invalid names can become the same text, so the results serve for comparing, not for
  // opening entries.
  for (const auto& entry : *listed) names.push_back(name_text(fs::path(entry.name)));
  return names;
}

}  // namespace zav_launcher
