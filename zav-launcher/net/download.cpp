#include "zav-launcher/net/download.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/file_seek.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/rename_retry.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/fsx/workers.h"
#include "zav-launcher/net/http_status.h"
#include "zav-launcher/net/part_meta.h"
#include "zav-portable/ascii.h"
#include "zav-portable/text.h"
#include "zav-release/object_store.h"
#include "zav-release/path.h"
#include "zav-release/quoted_form.h"

namespace zav_launcher {

namespace platform = zav_launcher_platform;

namespace {

namespace fs = std::filesystem;
using zav_launcher_platform::File;

constexpr std::uint32_t kMaxRetries = 4;
constexpr std::uint64_t kPrefixReadBytes = 1048576;
constexpr std::uint64_t kSidecarMaxBytes = 65536;
constexpr std::uint64_t kCutObjectMin = 2 * kMiB;  // objects this large stop at 1 MiB written
constexpr std::uint64_t kCutObjectAt = kMiB;
constexpr std::uint64_t kCutRunAt = 32 * kMiB;
constexpr std::chrono::milliseconds kRenameBudget{30000};
// Write-back of a long body starts every this many bytes, so that the flush
// after the download finds little left to write.
constexpr std::uint64_t kWritebackStep = 8 * kMiB;
// Objects from this size on are hashed on a thread of their own, beside the
// transfer; for smaller ones the hand-over costs more than it saves.
constexpr std::uint64_t kBackgroundHashMin = 8 * kMiB;
constexpr std::size_t kHashBuffers = 4;

// SHA-256 of the bytes handed to update(), computed on a second thread: each
// piece is copied into one of a few buffers and hashed while the caller goes
// on receiving and writing. update() waits only when every buffer is queued.
class BackgroundSha256 {
 public:
  BackgroundSha256() : worker_([this] { run(); }) {}
  ~BackgroundSha256() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
  }
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void reset() {
    drain();
    hash_.reset();
  }
  void update(std::span<const std::byte> bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !spare_.empty() || made_ < kHashBuffers; });
    std::vector<std::byte> buffer;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    } else {
      ++made_;
    }
    lock.unlock();
    buffer.assign(bytes.begin(), bytes.end());
    lock.lock();
    queued_.push_back(std::move(buffer));
    lock.unlock();
    changed_.notify_all();
  }
  std::string hex() {
    drain();
    return hash_.finish_hex();
  }

 private:
  void drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_.empty() && !hashing_; });
  }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return closing_ || !queued_.empty(); });
      if (queued_.empty()) return;
      std::vector<std::byte> buffer = std::move(queued_.front());
      queued_.pop_front();
      hashing_ = true;
      lock.unlock();
      hash_.update(buffer);
      lock.lock();
      hashing_ = false;
      spare_.push_back(std::move(buffer));
      changed_.notify_all();
    }
  }

  Sha256 hash_;  // touched by the worker only while something is queued or hashing
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::byte>> queued_;
  std::vector<std::vector<std::byte>> spare_;
  std::size_t made_ = 0;
  bool hashing_ = false;
  bool closing_ = false;
  std::jthread worker_;  // last: joined before the rest is torn down
};

// The running hash of one part file: on the download's own thread for small
// objects, beside it for large ones.
class PartHash {
 public:
  explicit PartHash(bool background) {
    if (background) background_.emplace();
  }
  void reset() { background_ ? background_->reset() : inline_.reset(); }
  void update(std::span<const std::byte> bytes) {
    background_ ? background_->update(bytes) : inline_.update(bytes);
  }
  std::string hex() { return background_ ? background_->hex() : inline_.finish_hex(); }

 private:
  Sha256 inline_;
  std::optional<BackgroundSha256> background_;
};

struct Outcome {
  enum Kind { kDone, kRetry, kMismatch, kFail } kind;
  std::string message;  // Retry and Mismatch
  CoreError error;      // Fail

  static Outcome done() { return {kDone, {}, {}}; }
  static Outcome retry(std::string m) { return {kRetry, std::move(m), {}}; }
  static Outcome mismatch(std::string m) { return {kMismatch, std::move(m), {}}; }
  static Outcome fail(CoreError e) { return {kFail, {}, std::move(e)}; }
};

std::uint64_t minus_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// "Some(\"...\")" or None, as the Content-Range message shows the header.
std::string shown_header(const std::optional<std::string_view>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

// The object length a 416 answer names ("bytes */<length>").
std::optional<std::uint64_t> unsatisfied_range_total(const std::optional<std::string_view>& range) {
  constexpr std::string_view kPrefix = "bytes */";
  if (!range || !range->starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = range->substr(kPrefix.size());
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  return zav_portable::parse_decimal(digits);
}

std::expected<void, IoError> write_all(File& file, std::span<const std::byte> bytes) {
  if (auto written = file.write_all(bytes); !written) {
    return std::unexpected(IoError::from(written.error()));
  }
  return {};
}

// One object's download: names, counters and the attempt it is in.
class ObjectDownload {
 public:
  ObjectDownload(TransferContext& ctx, std::string_view sha256, std::uint64_t size,
                 RateLimiter* limiter, std::stop_token stop, int folder)
      : ctx_(ctx),
        sha256_(sha256),
        size_(size),
        limiter_(limiter),
        stop_(std::move(stop)),
        folder_(folder),
        part_name_(sha256_ + ".part"),
        sidecar_name_(sha256_ + ".part.json"),
        part_(ctx.part_folders.path_for(sha256_) / part_name_),
        sidecar_(ctx.part_folders.path_for(sha256_) / sidecar_name_),
        url_(ctx.base_url + zav_release::object_path(sha256_)),
        hash_(size >= kBackgroundHashMin),
        part_may_exist_(ctx.part_folders.may_hold_part(sha256_)) {}

  const fs::path& part() const { return part_; }
  const fs::path& sidecar() const { return sidecar_; }
  const std::string& part_name() const { return part_name_; }
  const std::string& url() const { return url_; }
  int folder() const { return folder_; }
  void remove_sidecar() { (void)platform::remove_file_at(folder_, sidecar_name_); }
  void remove_part() {
    (void)remove_entry_at(folder_, part_name_);
    (void)remove_entry_at(folder_, sidecar_name_);
  }
  // The finished part, open; the attempt that ended in Done left it so.
  File take_file() { return std::move(file_); }

  // Moves a part file and sidecar that an earlier version kept in the download
  // folder itself into the object's folder, unless that holds a part already.
  void adopt_unsharded();
  Outcome attempt();

 private:
  Outcome attempt_from_disk();
  IoResult<void> remove_folder_at(const std::string& name);
  Outcome on_head(const HttpResponseHead& head);
  std::optional<Outcome> on_chunk(std::span<const std::byte> chunk);
  std::optional<Outcome> write_piece(std::span<const std::byte> piece);
  std::optional<std::string> validator();
  std::expected<void, CoreError> start_over(const HttpResponseHead& head);
  CoreError shorter_than_release(std::uint64_t host_length) const {
    return core_error(ErrorClass::kNetwork,
                      url_ + ": the host's object is " + std::to_string(host_length) +
                          " bytes, shorter than the " + std::to_string(size_) +
                          " bytes the release says; try again later");
  }
  Outcome finish_hash() {
    return hash_.hex() == sha256_ ? Outcome::done() : Outcome::mismatch(url_ + ": hash mismatch");
  }

  TransferContext& ctx_;
  const std::string sha256_;
  const std::uint64_t size_;
  RateLimiter* const limiter_;
  const std::stop_token stop_;
  const int folder_;
  const std::string part_name_;
  const std::string sidecar_name_;
  const fs::path part_;
  const fs::path sidecar_;
  const std::string url_;

  // Bytes of this object counted as done, over all attempts: what is on disk
  // counts once, kept or received, and a restart from 0 counts nothing twice.
  std::uint64_t counted_ = 0;
  void count_on_disk(std::uint64_t on_disk, bool resumed) {
    if (on_disk <= counted_ || !ctx_.progress) return;
    const std::uint64_t n = on_disk - counted_;
    counted_ = on_disk;
    resumed ? ctx_.progress->add_resumed_bytes(n) : ctx_.progress->add_bytes(n);
  }

  // State of the current attempt.
  std::uint64_t offset_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;
  PartHash hash_;
  File file_;
  bool cut_ = false;
  // Whether this attempt has looked at the sidecar's name yet: with no part
  // on disk that waits for the sidecar's creation.
  bool sidecar_seen_ = false;
  // False while the folder's listing says no part is there: the first
  // attempt then opens nothing to find that out.
  bool part_may_exist_ = true;
};

void ObjectDownload::adopt_unsharded() {
  if (!ctx_.part_folders.top_may_hold(part_name_)) return;
  auto top = ctx_.part_folders.top_folder();
  if (!top) return;
  auto st = platform::node_status_at(*top, part_name_);
  if (!st) return;
  if (st->type != fs::file_type::regular || st->links > 1) {
    // Not a part this launcher wrote: dropped, the object starts over.
    (void)remove_entry_at(*top, part_name_);
    return;
  }
  if (auto there = platform::node_status_at(folder_, part_name_);
      there || there.error() != std::errc::no_such_file_or_directory) {
    return;
  }
  part_may_exist_ = true;
  if (!platform::rename_at(*top, part_name_, folder_, part_name_)) return;
  (void)platform::rename_at(*top, sidecar_name_, folder_, sidecar_name_);
}

// A folder at the part's or the sidecar's name is no download: it goes and
// the object starts over.
IoResult<void> ObjectDownload::remove_folder_at(const std::string& name) {
  auto st = platform::node_status_at(folder_, name);
  if (!st || st->type != fs::file_type::directory) return {};
  return remove_entry_at(folder_, name);
}

Outcome ObjectDownload::attempt() {
  sidecar_seen_ = false;
  Outcome o = attempt_from_disk();
  if (sidecar_seen_) return o;
  // Nothing has looked at the sidecar's name: its folder check comes now.
  if (auto removed = remove_folder_at(sidecar_name_); !removed) {
    file_ = File();
    return Outcome::fail(path_io_error(sidecar_, std::move(removed.error())));
  }
  return o;
}

Outcome ObjectDownload::attempt_from_disk() {
  offset_ = 0;
  written_ = 0;
  file_ = File();
  hash_.reset();

  // 1. What an earlier attempt or run left. The part's open is the look at
  // its name, unless the folder's listing found nothing there; the sidecar's
  // name is looked at when a part is there.
  std::optional<File> existing;
  platform::SysResult<File> opened =
      std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (part_may_exist_) opened = File::open_read_at(folder_, part_name_);
  part_may_exist_ = true;  // what this attempt writes is there for the next
  if (!opened && opened.error() != std::errc::no_such_file_or_directory) {
    if (auto removed = remove_folder_at(part_name_); !removed)
      return Outcome::fail(path_io_error(part_, std::move(removed.error())));
  }
  if (opened || opened.error() != std::errc::no_such_file_or_directory) {
    sidecar_seen_ = true;
    if (auto removed = remove_folder_at(sidecar_name_); !removed)
      return Outcome::fail(path_io_error(sidecar_, std::move(removed.error())));
  }
  if (opened) {
    auto links = opened->link_count();
    auto len = opened->size();
    if (links && *links > 1) {
      // A second name may lead outside: never written through, started over.
      opened->close();
      if (auto removed = platform::remove_file_at(folder_, part_name_);
          !removed && removed.error() != std::errc::no_such_file_or_directory)
        return Outcome::fail(path_io_error(part_, IoError::from(removed.error())));
      remove_sidecar();
    } else if (len) {
      offset_ = *len;
      existing = std::move(*opened);
    }
  }
  if (offset_ > size_) {
    existing.reset();
    if (auto removed = remove_entry_at(folder_, part_name_); !removed)
      return Outcome::fail(path_io_error(part_, std::move(removed.error())));
    offset_ = 0;
  }

  // 2. Hash the prefix that is kept.
  if (offset_ > 0) {
    std::vector<std::byte> buffer(static_cast<std::size_t>(std::min(offset_, kPrefixReadBytes)));
    std::uint64_t left = offset_;
    while (left > 0) {
      auto n = existing->read_some(std::span(buffer).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()))));
      if (!n) return Outcome::fail(path_io_error(part_, IoError::from(n.error())));
      if (*n == 0) break;
      hash_.update(std::span(buffer).first(*n));
      left -= *n;
    }
  }
  existing.reset();

  // 3. A complete part needs no request.
  if (offset_ == size_) {
    auto f = size_ == 0 ? File::create_truncate_at(folder_, part_name_)
                        : File::open_read_at(folder_, part_name_);
    if (!f) return Outcome::fail(path_io_error(part_, IoError::from(f.error())));
    file_ = std::move(*f);
    count_on_disk(size_, true);
    return finish_hash();
  }

  // 4 and 5. The request, resuming from offset.
  std::vector<HttpHeader> headers;
  if (offset_ > 0) {
    headers.push_back({"Range", "bytes=" + std::to_string(offset_) + "-"});
    if (auto etag = validator()) headers.push_back({"If-Range", std::move(*etag)});
  }

  std::optional<Outcome> decided;
  HttpHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead& head) {
    Outcome o = on_head(head);
    if (o.kind == Outcome::kDone) return true;  // body follows
    decided = std::move(o);
    return false;
  };
  handlers.on_body = [&](std::span<const std::byte> chunk) {
    decided = on_chunk(chunk);
    return !decided.has_value();
  };
  auto sent = ctx_.client.get(url_, headers, handlers, stop_);
  if (decided) {
    file_ = File();  // closed, not flushed
    return std::move(*decided);
  }
  if (!sent) {
    file_ = File();
    const HttpFailure& f = sent.error();
    switch (f.kind) {
      case HttpFailureKind::kBuilder:
        return Outcome::fail(
            core_error(ErrorClass::kOther, url_ + ": request not sent: " + f.text));
      case HttpFailureKind::kStopped:
        return Outcome::fail(core_error(ErrorClass::kNetwork, url_ + ": download stopped"));
      default:
        return Outcome::retry(url_ + ": " + f.text);
    }
  }
  if (written_ < size_) {
    file_ = File();
    return Outcome::retry(url_ + ": truncated at " + std::to_string(written_) + " of " +
                          std::to_string(size_) + " bytes");
  }
  // The part stays open for its flush; a mismatch closes it with the attempt.
  Outcome o = finish_hash();
  if (o.kind != Outcome::kDone) file_ = File();
  return o;
}

std::optional<std::string> ObjectDownload::validator() {
  auto bytes = read_file_capped_at(folder_, sidecar_name_, sidecar_, kSidecarMaxBytes);
  if (!bytes) return std::nullopt;
  auto meta = parse_part_meta(*bytes);
  if (!meta || meta->url != url_ || meta->size != size_) return std::nullopt;
  if (!meta->etag || meta->etag->empty() || meta->etag->front() != '"') return std::nullopt;
  // A stored tag that is no valid header value would fail every later run.
  const auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  if (std::ranges::any_of(*meta->etag, is_control)) return std::nullopt;
  return meta->etag;
}

std::expected<void, CoreError> ObjectDownload::start_over(const HttpResponseHead& head) {
  offset_ = 0;
  hash_.reset();
  PartMeta meta{url_, std::nullopt, size_};
  if (auto etag = head.text("ETag")) meta.etag = std::string(*etag);
  const std::string json = part_meta_json(meta);
  // Written in place: the sidecar only decides whether a validator is sent.
  auto side = File::create_truncate_at(folder_, sidecar_name_);
  if (!sidecar_seen_ && !side && side.error() == std::errc::is_a_directory) {
    if (auto removed = remove_folder_at(sidecar_name_); !removed)
      return std::unexpected(path_io_error(sidecar_, std::move(removed.error())));
    side = File::create_truncate_at(folder_, sidecar_name_);
  }
  sidecar_seen_ = true;
  if (!side) return std::unexpected(path_io_error(sidecar_, IoError::from(side.error())));
  if (auto w = write_all(*side, std::as_bytes(std::span(json))); !w)
    return std::unexpected(path_io_error(sidecar_, std::move(w.error())));
  if (auto c = side->close(); !c)
    return std::unexpected(path_io_error(sidecar_, IoError::from(c.error())));
  auto f = File::create_truncate_at(folder_, part_name_);
  if (!f) return std::unexpected(path_io_error(part_, IoError::from(f.error())));
  file_ = std::move(*f);
  return {};
}

Outcome ObjectDownload::on_head(const HttpResponseHead& head) {
  const std::uint16_t status = head.status;
  if (status == 200) {
    if (auto ok = reject_content_encoding(head, url_); !ok)
      return Outcome::fail(std::move(ok.error()));
    if (auto length = head.content_length(); length && *length < size_)
      return Outcome::fail(shorter_than_release(*length));
    if (auto ok = start_over(head); !ok) return Outcome::fail(std::move(ok.error()));
  } else if (status == 206 && offset_ > 0) {
    const std::string expected = "bytes " + std::to_string(offset_) + "-" +
                                 std::to_string(size_ - 1) + "/" + std::to_string(size_);
    const auto range = head.text("Content-Range");
    if (!range || *range != expected) {
      if (auto removed = remove_entry_at(folder_, part_name_); !removed)
        return Outcome::fail(path_io_error(part_, std::move(removed.error())));
      (void)remove_entry_at(folder_, sidecar_name_);
      return Outcome::retry(url_ + ": Content-Range " + shown_header(range) + ", expected " +
                            expected + "; restarting from 0");
    }
    if (auto ok = reject_content_encoding(head, url_); !ok)
      return Outcome::fail(std::move(ok.error()));
    auto f = File::open_write_existing_at(folder_, part_name_);
    if (!f) return Outcome::fail(path_io_error(part_, IoError::from(f.error())));
    if (auto s = zav_launcher_platform::seek_file(*f, offset_); !s)
      return Outcome::fail(path_io_error(part_, IoError::from(s.error())));
    file_ = std::move(*f);
  } else if (status == 416) {
    (void)remove_entry_at(folder_, part_name_);
    (void)remove_entry_at(folder_, sidecar_name_);
    // The host names its object's length: shorter than the release, no retry mends it.
    if (auto total = unsatisfied_range_total(head.text("Content-Range")); total && *total < size_)
      return Outcome::fail(shorter_than_release(*total));
    // Refused with no range asked: there was nothing to restart, and the
    // fault is the host's.
    if (offset_ == 0)
      return Outcome::retry(url_ + ": HTTP 416; the host refuses every range of the object");
    return Outcome::retry(url_ + ": HTTP 416; restarting from 0");
  } else if (status == 206 || (status >= 500 && status <= 599)) {
    return Outcome::retry(url_ + ": HTTP " + status_text(status));
  } else {
    return Outcome::fail(core_error(ErrorClass::kNetwork, url_ + ": HTTP " + status_text(status)));
  }
  written_ = offset_;
  writeback_from_ = offset_;
  count_on_disk(written_, true);
  cut_ = fault_armed("download-partial");
  return Outcome::done();
}

std::optional<Outcome> ObjectDownload::on_chunk(std::span<const std::byte> chunk) {
  if (chunk.size() > size_ - written_)
    return Outcome::mismatch(url_ + ": more than " + std::to_string(size_) + " bytes");
  auto rest = chunk;
  while (!rest.empty()) {
    std::uint64_t piece = rest.size();
    if (cut_) {
      if (size_ >= kCutObjectMin)
        piece = std::min(piece, std::max<std::uint64_t>(1, minus_floor(kCutObjectAt, written_)));
      piece = std::min(piece,
                       std::max<std::uint64_t>(1, minus_floor(kCutRunAt, ctx_.run_bytes.load())));
    }
    if (auto o = write_piece(rest.first(static_cast<std::size_t>(piece)))) return o;
    rest = rest.subspan(static_cast<std::size_t>(piece));
  }
  // Counted once its share of time is over: every connection already holds a
  // chunk when a transfer starts or resumes, and counted on arrival those
  // would show a rate well above the limit for its first seconds.
  if (limiter_ != nullptr) pace(*limiter_, chunk.size(), stop_);
  count_on_disk(written_, false);
  return std::nullopt;
}

std::optional<Outcome> ObjectDownload::write_piece(std::span<const std::byte> piece) {
  if (auto w = write_all(file_, piece); !w)
    return Outcome::fail(path_io_error(part_, std::move(w.error())));
  hash_.update(piece);
  const std::uint64_t n = piece.size();
  written_ += n;
  if (written_ - writeback_from_ >= kWritebackStep) {
    file_.start_writeback(writeback_from_, written_ - writeback_from_);
    writeback_from_ = written_;
  }
  const std::uint64_t run_total = ctx_.run_bytes.fetch_add(n) + n;
  if (written_ > 0 && written_ < size_) {
    const bool fires = size_ >= kCutObjectMin ? (written_ >= kCutObjectAt || run_total >= kCutRunAt)
                                              : run_total >= kCutRunAt;
    if (fires) fault_point("download-partial");
  }
  return std::nullopt;
}

// Holds the object's name in the context's busy set for the download's life.
class BusyClaim {
 public:
  BusyClaim(TransferContext& ctx, const std::string& sha256, std::stop_token stop)
      : ctx_(ctx), sha256_(sha256) {
    std::unique_lock lock(ctx_.busy_mutex);
    claimed_ = ctx_.busy_changed.wait(lock, stop, [&] { return !ctx_.busy.contains(sha256_); });
    if (claimed_) ctx_.busy.insert(sha256_);
  }
  ~BusyClaim() {
    if (!claimed_) return;
    {
      std::lock_guard lock(ctx_.busy_mutex);
      ctx_.busy.erase(sha256_);
    }
    ctx_.busy_changed.notify_all();
  }
  BusyClaim(const BusyClaim&) = delete;
  BusyClaim& operator=(const BusyClaim&) = delete;
  bool claimed() const { return claimed_; }

 private:
  TransferContext& ctx_;
  const std::string& sha256_;
  bool claimed_ = false;
};

}  // namespace

namespace {

// The ".part" names the open folder `dir` holds, from one listing; none when
// the listing fails, so that any part may be there.
std::optional<std::unordered_set<std::string>> listed_parts(int dir) {
  auto listing = platform::FolderReader::open(dir, ".");
  if (!listing) return std::nullopt;
  std::unordered_set<std::string> parts;
  auto next = listing->next_name();
  for (; next && *next; next = listing->next_name()) {
    if ((*next)->ends_with(".part")) parts.insert(std::move(**next));
  }
  if (!next) return std::nullopt;
  return parts;
}

}  // namespace

fs::path PartFolders::path_for(std::string_view sha256) const {
  return split_ ? top_ / std::string(sha256.substr(0, 1)) : top_;
}

IoResult<int> PartFolders::open_top() {
  if (!top_dir_.valid()) {
    auto top = Folder::open(top_, false);
    if (!top) return std::unexpected(IoError::from(top.error()));
    top_dir_ = std::move(*top);
  }
  return top_dir_.get();
}

IoResult<int> PartFolders::top_folder() {
  std::lock_guard lock(mutex_);
  return open_top();
}

bool PartFolders::top_may_hold(const std::string& part_name) {
  std::lock_guard lock(mutex_);
  if (!top_parts_) {
    // One listing for the command instead of a lookup per object: the
    // download folder itself holds parts only from an earlier version.
    auto top = open_top();
    if (!top) return true;
    top_parts_ = listed_parts(*top);
    if (!top_parts_) return true;
  }
  return top_parts_->contains(part_name);
}

std::size_t PartFolders::index_of(std::string_view sha256) const {
  return split_ ? static_cast<std::size_t>(zav_portable::hex_digit_value(sha256[0])) : 0;
}

IoResult<int> PartFolders::folder_for(std::string_view sha256) {
  const std::size_t index = index_of(sha256);
  std::lock_guard lock(mutex_);
  if (folders_[index].get() >= 0) return folders_[index].get();
  auto top = open_top();
  if (!top) return std::unexpected(std::move(top.error()));
  Folder opened;
  if (!split_) {
    auto same = top_dir_.duplicate();
    if (!same) return std::unexpected(IoError::from(same.error()));
    opened = std::move(*same);
  } else {
    // A file or a locked folder at the digit's name is a leftover, not a
    // reason to stop: the folder is made again.
    auto dir = open_scratch_folder(top_dir_, std::string(sha256.substr(0, 1)));
    if (!dir) return std::unexpected(std::move(dir.error()));
    opened = std::move(*dir);
  }
  // The parts it holds, from one listing: no look per object at a name that
  // is not there (a fresh install's every name).
  parts_[index] = listed_parts(opened.get());
  folders_[index] = std::move(opened);
  return folders_[index].get();
}

bool PartFolders::may_hold_part(std::string_view sha256) {
  const std::size_t index = index_of(sha256);
  std::lock_guard lock(mutex_);
  if (!parts_[index]) return true;
  std::string name(sha256);
  name += ".part";
  return parts_[index]->contains(name);
}

void PartFolders::note_part(std::string_view sha256) {
  const std::size_t index = index_of(sha256);
  std::lock_guard lock(mutex_);
  if (parts_[index]) parts_[index]->insert(std::string(sha256) + ".part");
}

void PartFolders::remove_orphan_sidecars() {
  std::lock_guard lock(mutex_);
  constexpr std::string_view kSidecar = ".part.json";
  for (const Folder& folder : folders_) {
    if (!folder.valid()) continue;
    // The listing tells which parts are there: no lookup per sidecar.
    std::vector<std::string> sidecars;
    std::unordered_set<std::string> names;
    {
      auto listing = platform::FolderReader::open(folder.get(), ".");
      if (!listing) continue;
      for (auto next = listing->next_name(); next && *next; next = listing->next_name()) {
        if ((*next)->ends_with(kSidecar)) sidecars.push_back(**next);
        names.insert(std::move(**next));
      }
    }
    std::vector<std::string> orphans;
    for (std::string& name : sidecars) {
      const std::string_view part =
          std::string_view(name).substr(0, name.size() - std::string_view(".json").size());
      if (!names.contains(std::string(part))) orphans.push_back(std::move(name));
    }
    for (const std::string& name : orphans) (void)platform::remove_file_at(folder.get(), name);
  }
}

namespace {

std::expected<void, CoreError> check_hash_text(std::string_view sha256) {
  // The hash becomes a file name and a URL: nothing else may pass.
  if (!zav_release::is_hash_text(sha256)) {
    return std::unexpected(
        core_error(ErrorClass::kOther,
                   "object " + zav_release::quoted_form(sha256) + ": not a SHA-256 hash text"));
  }
  return {};
}

// The caller holds the object's claim.
std::expected<VerifiedPart, CoreError> claimed_verified_part(TransferContext& ctx,
                                                             const std::string& name,
                                                             std::uint64_t size,
                                                             RateLimiter* limiter,
                                                             std::stop_token stop) {
  auto folder = ctx.part_folders.folder_for(name);
  if (!folder) {
    return std::unexpected(path_io_error(ctx.part_folders.path_for(name) / (name + ".part"),
                                         std::move(folder.error())));
  }
  ObjectDownload d(ctx, name, size, limiter, stop, *folder);
  if (ctx.part_folders.split()) d.adopt_unsharded();

  std::uint32_t retries = 0;
  std::uint32_t mismatches = 0;
  for (;;) {
    Outcome o = d.attempt();
    if (o.kind == Outcome::kDone) break;
    if (o.kind == Outcome::kFail) return std::unexpected(std::move(o.error));
    if (o.kind == Outcome::kRetry) {
      if (++retries == kMaxRetries) {
        return std::unexpected(
            core_error(ErrorClass::kNetwork,
                       o.message + " (after " + std::to_string(kMaxRetries) + " attempts)"));
      }
      if (!retry_backoff(retries, ctx.retry, stop))
        return std::unexpected(core_error(ErrorClass::kNetwork, d.url() + ": download stopped"));
      continue;
    }
    d.remove_part();
    if (++mismatches == 2) {
      return std::unexpected(core_error(ErrorClass::kVerification,
                                        o.message + "; second mismatch for object " + name));
    }
  }

  // A complete part is verified by its hash alone; the validator has no use left.
  if (!ctx.keep_finished_sidecars) d.remove_sidecar();
  return VerifiedPart{d.part(), d.folder(), d.part_name(), d.take_file()};
}

std::string stopped_text(TransferContext& ctx, const std::string& name) {
  return ctx.base_url + zav_release::object_path(name) + ": download stopped";
}

// Checks the name, claims the object and hands its verified part to `use`
// while the claim lasts.
template <class Use>
auto with_verified_part(TransferContext& ctx, std::string_view sha256, std::uint64_t size,
                        RateLimiter* limiter, std::stop_token stop, Use use)
    -> decltype(use(std::declval<VerifiedPart>())) {
  if (auto checked = check_hash_text(sha256); !checked)
    return std::unexpected(std::move(checked.error()));
  const std::string name(sha256);
  BusyClaim claim(ctx, name, stop);
  if (!claim.claimed())
    return std::unexpected(core_error(ErrorClass::kNetwork, stopped_text(ctx, name)));
  auto part = claimed_verified_part(ctx, name, size, limiter, std::move(stop));
  if (!part) {
    // Its part stays for a resume: a later download of it looks again.
    ctx.part_folders.note_part(name);
    return std::unexpected(std::move(part.error()));
  }
  auto used = use(std::move(*part));
  if (!used) ctx.part_folders.note_part(name);
  return used;
}

}  // namespace

std::expected<void, CoreError> move_verified_part(const VerifiedPart& part, int folder,
                                                  const fs::path& dest) {
  const std::string name = dest.filename().string();
  RenameSeam seam = RenameSeam::system();
  seam.rename = [&](const fs::path&, const fs::path&) -> IoResult<void> {
    auto renamed = platform::rename_at(part.folder, part.name, folder, name);
    if (renamed) return {};
    IoError error = IoError::from(renamed.error());
    // A folder of another user's refuses for good: the same text goes back as
    // a failure that is not retried.
    if (is_permission_error(error)) {
      for (int dir : {part.folder, folder}) {
        auto own = platform::node_status_at(dir, ".");
        if (own && own->owner != platform::effective_user()) {
          return std::unexpected(IoError::own(error.display()));
        }
      }
    }
    return std::unexpected(std::move(error));
  };
  if (auto moved = rename_with_retry(part.path, dest, kRenameBudgetMax, seam); !moved)
    return std::unexpected(path_io_error(dest, std::move(moved.error())));
  return {};
}

std::expected<void, CoreError> place_verified_part(
    TransferContext& ctx, std::string_view sha256, std::uint64_t size, RateLimiter* limiter,
    std::stop_token stop,
    const std::function<std::expected<void, CoreError>(VerifiedPart)>& place) {
  return with_verified_part(ctx, sha256, size, limiter, std::move(stop), place);
}

std::expected<void, CoreError> download_object(TransferContext& ctx, std::string_view sha256,
                                               const fs::path& dest, std::uint64_t size,
                                               RateLimiter* limiter, std::stop_token stop) {
  // The claim lasts until the part is in place: a second download of the same
  // object must not take the same part file from under this one.
  return with_verified_part(
      ctx, sha256, size, limiter, std::move(stop),
      [&](VerifiedPart part) -> std::expected<void, CoreError> {
        if (dest.has_parent_path()) {
          if (auto made = zav_launcher_platform::make_folders(dest.parent_path()); !made) {
            return std::unexpected(path_io_error(dest.parent_path(), IoError::from(made.error())));
          }
        }
        if (auto moved = rename_with_retry(part.path, dest, kRenameBudget); !moved)
          return std::unexpected(path_io_error(dest, std::move(moved.error())));
        return {};
      });
}

std::expected<void, CoreError> fetch_object(TransferContext& ctx, std::string_view sha256,
                                            const fs::path& dest, std::uint64_t size,
                                            std::stop_token stop) {
  return download_object(ctx, sha256, dest, size, nullptr, std::move(stop));
}

}  // namespace zav_launcher
