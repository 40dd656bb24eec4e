#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zav-launcher-platform/file.h"
#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/net/fetch.h"
#include "zav-launcher/net/http_client.h"
#include "zav-launcher/net/rate_limiter.h"
#include "zav-launcher/progress/progress.h"

namespace zav_launcher {

// The folders that hold the part files. Split, there is one per first digit
// of the object's name under the download folder, so that parallel downloads
// do not all create and remove names in one folder (sixteen: few enough that
// making and removing them costs next to nothing); otherwise the download
// folder holds them itself. Each is opened once, created when missing, and
// kept open for the command; an empty one stays for the next command (a
// removal waits on the file system's journal, and the garbage collection
// clears the download folder anyway).
class PartFolders {
 public:
  PartFolders(std::filesystem::path top, bool split)
      : PartFolders(std::move(top), Folder(), split) {}
  // The download folder already open (reached from the root without following
  // links): every part, sidecar and split folder is then reached from it, so
  // a link swapped in at its name or above it leads nowhere.
  PartFolders(std::filesystem::path top, Folder top_dir, bool split)
      : top_(std::move(top)), split_(split), top_dir_(std::move(top_dir)) {}
  PartFolders(const PartFolders&) = delete;
  PartFolders& operator=(const PartFolders&) = delete;

  const std::filesystem::path& top() const { return top_; }
  bool split() const { return split_; }
  // "<top>/<first digit>" when split, else the top folder.
  std::filesystem::path path_for(std::string_view sha256) const;
  // The open folder of `sha256`, a hash text.
  IoResult<int> folder_for(std::string_view sha256);
  // The download folder itself, open.
  IoResult<int> top_folder();
  // Whether the download folder itself may hold the part file `part_name`
  // (as an earlier version left it): listed once, when first asked.
  bool top_may_hold(const std::string& part_name);
  // Whether the folder of `sha256` may hold its part file: each folder is
  // listed once, when first opened, instead of a look per object. A part this
  // command may leave behind is noted with `note_part`.
  bool may_hold_part(std::string_view sha256);
  void note_part(std::string_view sha256);
  // Removes, in the folders opened so far, every sidecar whose part file is
  // gone. Not while downloads run.
  void remove_orphan_sidecars();

 private:
  const std::filesystem::path top_;
  const bool split_;
  std::mutex mutex_;
  Folder top_dir_;
  std::array<Folder, 16> folders_;
  std::optional<std::unordered_set<std::string>> top_parts_;  // ".part" names listed in top
  // The ".part" names each of folders_ held when opened, and those noted
  // since; none where the listing failed (every part may be there).
  std::array<std::optional<std::unordered_set<std::string>>, 16> parts_;

  IoResult<int> open_top();  // the caller holds the mutex
  std::size_t index_of(std::string_view sha256) const;
};

// The shared state of one command's downloads, built once per command.
struct TransferContext {
  TransferContext(std::string base_url, std::filesystem::path download_dir, HttpClient client,
                  std::shared_ptr<Progress> progress, RetryPolicy retry = {},
                  bool split_part_folders = false)
      : TransferContext(std::move(base_url), std::move(download_dir), Folder(), std::move(client),
                        std::move(progress), retry, split_part_folders) {}
  // The same with the download folder already open (see PartFolders).
  TransferContext(std::string base_url, std::filesystem::path download_dir, Folder download_folder,
                  HttpClient client, std::shared_ptr<Progress> progress, RetryPolicy retry = {},
                  bool split_part_folders = false)
      : base_url(std::move(base_url)),
        download_dir(std::move(download_dir)),
        client(std::move(client)),
        progress(std::move(progress)),
        retry(retry),
        part_folders(this->download_dir, std::move(download_folder), split_part_folders) {}
  TransferContext(const TransferContext&) = delete;
  TransferContext& operator=(const TransferContext&) = delete;

  const std::string base_url;  // ends with "/"
  // Holds "<sha256>.part" and "<sha256>.part.json", split into "<a>/" folders
  // by the first digit where the context was made so; a split context
  // still takes up and resumes the parts that earlier versions kept in the
  // folder itself.
  const std::filesystem::path download_dir;
  const HttpClient client;
  const std::shared_ptr<Progress> progress;
  std::atomic<std::uint64_t> run_bytes{0};  // bytes written by all downloads of the command
  const RetryPolicy retry;

  // Objects being downloaded right now: a second download of the same object
  // waits for the first, as both would write the same part file.
  std::mutex busy_mutex;
  std::condition_variable_any busy_changed;
  std::set<std::string> busy;

  PartFolders part_folders;
  // Set by a caller that removes the sidecars of finished downloads itself,
  // all at once (PartFolders::remove_orphan_sidecars): a file system that
  // passes over recently freed inodes when it makes a new file slows down
  // with every sidecar removed while thousands of downloads run.
  bool keep_finished_sidecars = false;
};

// A downloaded object whose hash is confirmed, still under its part name.
struct VerifiedPart {
  std::filesystem::path path;
  int folder = -1;   // the open folder that holds it (the context's)
  std::string name;  // "<sha256>.part"
  // The part file, still open and not flushed (read-only when this run did not
  // write it), so that the caller can flush it where it does not hold up the
  // next download.
  zav_launcher_platform::File file;
};

// Downloads the object `sha256` of `size` bytes to `dest`, resuming what an
// earlier run left in the download folder, verifying its SHA-256 before it is
// moved into place. Blocks the calling thread; `stop` abandons it at its next
// wait and leaves the partial files for a later resume.
std::expected<void, CoreError> download_object(TransferContext& ctx, std::string_view sha256,
                                               const std::filesystem::path& dest,
                                               std::uint64_t size, RateLimiter* limiter,
                                               std::stop_token stop = {});

// download_object with the caller's own move: the verified object, the part
// file "<sha256>.part" in its folder under the download folder, is handed to
// `place` while this download still holds the object, so a second download
// of the same object waits until the part has been moved instead of taking
// the same part file from under this one. A part `place` leaves where it is
// (a failed move, a killed run) is verified by its hash without a request by
// a later download, so verified bytes are never fetched twice.
std::expected<void, CoreError> place_verified_part(
    TransferContext& ctx, std::string_view sha256, std::uint64_t size, RateLimiter* limiter,
    std::stop_token stop, const std::function<std::expected<void, CoreError>(VerifiedPart)>& place);

// Moves the verified part into the open folder `folder` under the file name
// of `dest`, from folder handle to folder handle (no name on the way is looked
// up again), retrying while the file system reports it busy.
std::expected<void, CoreError> move_verified_part(const VerifiedPart& part, int folder,
                                                  const std::filesystem::path& dest);

// download_object without a rate limit.
std::expected<void, CoreError> fetch_object(TransferContext& ctx, std::string_view sha256,
                                            const std::filesystem::path& dest, std::uint64_t size,
                                            std::stop_token stop = {});

inline constexpr unsigned kMaxParallelDownloads = 8;

}  // namespace zav_launcher
