#include "zav-launcher/update/seal_staging.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "zav-launcher-platform/file.h"
#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/rename_retry.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/fsx/seal.h"
#include "zav-launcher/state/root_layout.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

// The folders a release's move changed: the release becomes complete only
// once both are on the device.
std::expected<void, CoreError> sync_release_folders(const fs::path& root,
                                                    std::string_view release_id) {
  const fs::path versions = version_dir(root, release_id).parent_path();
  const fs::path staging = staging_dir(root, release_id).parent_path();
  for (const fs::path& folder : {versions, staging}) {
    if (auto synced = zav_launcher_platform::sync_directory(folder); !synced) {
      return std::unexpected(path_io_error(folder, IoError::from(synced.error())));
    }
  }
  return {};
}

}  // namespace

std::expected<void, CoreError> seal_staging(const fs::path& root, std::string_view release_id,
                                            std::span<const zav_release::FileEntry> files,
                                            std::string_view entry) {
  const RootFs in(root);
  const fs::path staging = staging_dir(root, release_id);
  auto diff = compare_tree(staging, files, false);
  if (!diff) return std::unexpected(path_io_error(staging, std::move(diff.error())));
  if (!diff->empty()) {
    (void)in.remove(staging);
    return std::unexpected(
        core_error(ErrorClass::kVerification, "staging/" + std::string(release_id) +
                                                  " failed the seal walk (" +
                                                  format_tree_diff(*diff) + "); it was discarded"));
  }
  if (!entry.empty()) {
    const fs::path entry_path = release_file_path(staging, entry);
    if (auto made = in.make_executable(entry_path); !made) {
      return std::unexpected(path_io_error(entry_path, std::move(made.error())));
    }
  }
  if (auto sealed = seal_files(in, staging); !sealed) {
    return std::unexpected(path_io_error(staging, std::move(sealed.error())));
  }

  const fs::path target = version_dir(root, release_id);
  const fs::path versions = target.parent_path();
  if (auto made = in.create_dirs(versions); !made) {
    return std::unexpected(path_io_error(target, std::move(made.error())));
  }
  if (auto removed = in.remove(target); !removed) {
    return std::unexpected(path_io_error(target, std::move(removed.error())));
  }
  if (auto moved = rename_with_retry(in, staging, target, kRenameBudgetMax); !moved) {
    return std::unexpected(path_io_error(target, std::move(moved.error())));
  }
  // The move must be on the device before the state calls the release complete.
  if (auto synced = sync_release_folders(root, release_id); !synced) return synced;
  fault_point("sealed");
  return {};
}

std::expected<void, CoreError> flush_moved_release(const fs::path& root,
                                                   std::string_view release_id) {
  const fs::path target = version_dir(root, release_id);
  if (auto sealed = seal_files(RootFs(root), target); !sealed) {
    return std::unexpected(path_io_error(target, std::move(sealed.error())));
  }
  return sync_release_folders(root, release_id);
}

}  // namespace zav_launcher
