#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-release/records.h"

namespace zav_launcher {

// An entry on disk that the manifest does not expect.
struct TreeEntry {
  std::string rel_path;  // '/'-separated, on-disk letter case
  std::filesystem::path path;
  std::uint64_t size = 0;
  bool is_dir = false;      // a real directory (not a link to one)
  bool is_reparse = false;  // a link, FIFO, socket or device node

  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// How a release folder differs from its manifest's file list.
struct TreeDiff {
  std::vector<std::string> missing;  // manifest paths, ascending byte order
  std::vector<std::string> changed;  // manifest paths, ascending byte order
  std::vector<TreeEntry> extra;      // walk order
  std::vector<std::string> reparse;  // walk order; "." alone when the folder is not a directory

  bool empty() const {
    return missing.empty() && changed.empty() && extra.empty() && reparse.empty();
  }
};

// Compares a folder with a manifest's files. Names are matched exactly: on
// this system names that differ in case are different files, and the client
// asks for the manifest's spelling. Quick mode compares sizes; full mode also
// hashes every same-size file on up to eight threads. When `entry` names the
// client's executable, that file is hashed in quick mode too (play refuses an
// entry whose content differs, so a check that passes must mean it starts),
// and it also counts as changed when it lacks an execute bit where it has a
// read bit (the client could not start). A file without its owner's read
// bit counts as changed in both modes. The folder is reached from the root's
// handle and every entry from its folder's handle: never enters or opens a
// link, at any level of the root.
//
// `unsealed`, when given, receives what the walk saw of the seal: the files of
// the manifest that still have a write bit and the folders below `folder`,
// so that a seal after it need not look at every file again.
struct UnsealedFiles {
  std::vector<std::string> files;  // paths as texts: a release has tens of thousands
  std::vector<std::filesystem::path> folders;
};
IoResult<TreeDiff> compare_tree(const RootFs& in, const std::filesystem::path& folder,
                                std::span<const zav_release::FileEntry> files, bool full,
                                std::string_view entry = {}, UnsealedFiles* unsealed = nullptr);

// A folder's entries looked at before the manifest that judges them is at
// hand, so that the walk can run while the manifest loads: every folder below
// is entered (without following links). compare_scanned_tree then judges the
// scan exactly as compare_tree judges the folder, errors included (an error
// in a folder the manifest does not have is not met). A scan is judged once.
struct TreeScan;
struct TreeScanDeleter {
  void operator()(TreeScan* scan) const;
};
using TreeScanPtr = std::unique_ptr<TreeScan, TreeScanDeleter>;
TreeScanPtr scan_tree(const RootFs& in, const std::filesystem::path& folder);
IoResult<TreeDiff> compare_scanned_tree(TreeScan& scan,
                                        std::span<const zav_release::FileEntry> files, bool full,
                                        std::string_view entry = {});

// Whether a file has an execute bit wherever it has a read bit, as sealing
// leaves the client's entry and repair gives it back.
inline bool is_executable_mode(std::uint32_t mode) {
  mode &= 07777;
  return (mode | ((mode & 0444) >> 2)) == mode;
}

// "missing={} changed={} extra={} reparse={}".
std::string format_tree_diff(const TreeDiff& diff);

// Every regular file under `directory` (links and other special entries are
// neither listed nor entered), in walk order.
IoResult<std::vector<std::filesystem::path>> list_tree_files(
    const std::filesystem::path& directory);

}  // namespace zav_launcher
