#include "zav-launcher/state/root_layout.h"

#include <string>
#include <system_error>

#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

bool is_link_like(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return false;
  return entry_kind(status.type()) == EntryKind::kReparse;
}

CoreError link_in_root(const fs::path& path) {
  return core_error(ErrorClass::kVerification,
                    path_display(path) +
                        " is a reparse point (junction or link); the launcher never follows "
                        "links inside its root");
}

}  // namespace

std::expected<fs::path, CoreError> resolve_root(std::string_view root_text) {
  if (root_text.empty()) {
    return std::unexpected(
        core_error(ErrorClass::kOther, "--root: cannot make an empty path absolute"));
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(root_text), ec);
  if (ec) {
    return std::unexpected(
        core_error(ErrorClass::kOther, "--root: " + IoError::from(ec).display()));
  }
  absolute = absolute.lexically_normal();
  // A trailing separator would make the check below follow a link.
  while (!absolute.has_filename() && absolute.has_relative_path())
    absolute = absolute.parent_path();
  if (is_link_like(absolute)) {
    return std::unexpected(
        core_error(ErrorClass::kVerification,
                   path_display(absolute) +
                       " is a reparse point (junction or link); install to a plain directory"));
  }
  return absolute;
}

std::expected<void, CoreError> check_root_links(const fs::path& root) {
  if (is_link_like(root)) return std::unexpected(link_in_root(root));
  for (std::string_view entry : kRootEntries) {
    const fs::path path = root / entry;
    if (is_link_like(path)) return std::unexpected(link_in_root(path));
  }
  if (const fs::path key = trust_key_path(root); is_link_like(key)) {
    return std::unexpected(link_in_root(key));
  }
  for (std::string_view folder : {"versions", "staging", "meta", "downloads"}) {
    std::error_code ec;
    fs::directory_iterator it(root / folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code status_ec;
      const fs::file_status status = it->symlink_status(status_ec);
      if (status_ec) continue;
      if (entry_kind(status.type()) == EntryKind::kReparse) {
        return std::unexpected(link_in_root(it->path()));
      }
    }
  }
  return {};
}

bool root_is_empty(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name != "state.json.tmp" && name != "launcher.lock") return false;
  }
  return true;
}

fs::path state_json_path(const fs::path& root) { return root / "state.json"; }

fs::path trust_key_path(const fs::path& root) { return root / "trust" / "minisign.pub"; }

fs::path version_dir(const fs::path& root, std::string_view release_id) {
  return root / "versions" / release_id;
}

fs::path staging_dir(const fs::path& root, std::string_view release_id) {
  return root / "staging" / release_id;
}

fs::path trace_log_path(const fs::path& root, std::string_view release_id) {
  return root / "logs" / ("phases-" + std::string(release_id) + ".log");
}

}  // namespace zav_launcher
