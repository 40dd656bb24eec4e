#include "zav-launcher/update/seal_staging.h"

#include <string>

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

std::expected<void, CoreError> seal_staging(const RootFs& in, std::string_view release_id,
                                            std::span<const zav_release::FileEntry> files,
                                            std::string_view entry) {
  // One handle on the root for the walk, the seal, the move and its flushes.
  const fs::path& root = in.root();
  const fs::path staging = staging_dir(root, release_id);
  // The walk's one look at each file also tells which still need their seal.
  UnsealedFiles unsealed;
  auto diff = compare_tree(in, staging, files, false, {}, &unsealed);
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
  unsealed.folders.insert(unsealed.folders.begin(), staging);
  if (auto sealed = seal_listed_files(in, unsealed.files, unsealed.folders); !sealed) {
    return std::unexpected(path_io_error(staging, std::move(sealed.error())));
  }

  const fs::path target = version_dir(root, release_id);
  const fs::path versions = target.parent_path();
  if (auto made = in.create_dirs(versions); !made) {
    return std::unexpected(path_io_error(target, std::move(made.error())));
  }
  // The move must be on the device before the state calls the release complete.
  if (auto moved = replace_folder(in, staging, target, kRenameBudgetMax); !moved) return moved;
  fault_point("sealed");
  return {};
}

std::expected<void, CoreError> flush_moved_release(const RootFs& in, std::string_view release_id) {
  const fs::path& root = in.root();
  const fs::path target = version_dir(root, release_id);
  if (auto sealed = seal_files(in, target); !sealed) {
    return std::unexpected(path_io_error(target, std::move(sealed.error())));
  }
  // The folders a killed move changed: both must be on the device.
  for (const fs::path& folder :
       {target.parent_path(), staging_dir(root, release_id).parent_path()}) {
    if (auto synced = in.sync_folder(folder); !synced) {
      return std::unexpected(path_io_error(folder, std::move(synced.error())));
    }
  }
  return {};
}

}  // namespace zav_launcher
