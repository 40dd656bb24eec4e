#include "zav-launcher/fsx/seal.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "zav-launcher-platform/read_only.h"
#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/workers.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

bool read_only_now(const fs::path& path) {
  auto read_only = zav_launcher_platform::is_read_only(path);
  return read_only && *read_only;
}

bool is_permission_denied(const IoError& error) {
  return error.code && error.code.default_error_condition() == std::errc::permission_denied;
}

IoResult<void> seal_one(const fs::path& path) {
  if (read_only_now(path)) return {};
  if (auto synced = sync_file(path); !synced) return synced;
  if (read_only_now(path)) return {};
  return set_readonly(path, true);
}

}  // namespace

IoResult<void> seal_files(const fs::path& folder) {
  auto files = list_tree_files(folder);
  if (!files) return std::unexpected(std::move(files.error()));

  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::optional<IoError> error;
  run_workers(file_worker_count(), [&] {
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= files->size()) return;
      const fs::path& path = (*files)[index];
      auto sealed = seal_one(path);
      if (sealed) continue;
      // Another process sealing the file at the same time is no failure.
      if (is_permission_denied(sealed.error()) && read_only_now(path)) continue;
      std::lock_guard lock(error_mutex);
      error = std::move(sealed.error());
      return;
    }
  });
  if (error) return std::unexpected(std::move(*error));
  return {};
}

IoResult<void> mark_tree_readonly(const fs::path& folder) {
  auto files = list_tree_files(folder);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const fs::path& path : *files) {
    auto read_only = zav_launcher_platform::is_read_only(path);
    if (!read_only) return std::unexpected(IoError::from(read_only.error()));
    if (*read_only) continue;
    if (auto marked = set_readonly(path, true); !marked) return marked;
  }
  return {};
}

}  // namespace zav_launcher
