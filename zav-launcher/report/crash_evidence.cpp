/*
 * Finds crash evidence in the game's error folders, joins the files of one crash into an item, and
 * keeps markers and records of what was reported. scan_errors_folder gives the list that
 * group_crash_items turns into items, and select_unreported filters these against the markers in
 * the sent folder. write_sent_record leaves those markers, which a later pass looks up. A file is
 * recognised by a key over its name, size and modification time, so a rewritten file counts as new
 * evidence. The pruning functions and the pending upload records work on the same sent folder.
 */
#include "zav-launcher/report/crash_evidence.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/file_lease.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/small_record.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-portable/ascii.h"
#include "zav-portable/saturating.h"
#include "zav-portable/system_error_text.h"
#include "zav-portable/text.h"
#include "zav-release/json_reader.h"
#include "zav-release/object_store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
namespace platform = zav_launcher_platform;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::uint64_t kCrashTextCap = 65536;
constexpr std::uint64_t kPendingUploadCap = 4096;

// Subtracts the earlier time from the later one, so the result is not negative whichever way round
// the arguments come.
std::chrono::nanoseconds abs_difference(SystemTime a, SystemTime b) {
  return a > b ? duration_cast<nanoseconds>(a - b) : duration_cast<nanoseconds>(b - a);
}

std::string pid_text(const std::optional<std::uint32_t>& pid) {
  return pid ? std::to_string(*pid) : "unknown";
}

}  // namespace

// Creates the parent folder if needed and writes through a temporary file beside the target.
// Errors come back as text with the path concerned.
std::expected<void, std::string> write_record(const fs::path& path, std::string_view bytes) {
  if (auto made = platform::make_folders(path.parent_path()); !made) {
    return std::unexpected(path.parent_path().string() + ": " +
                           zav_portable::system_error_text(made.error()));
  }
  // The process id keeps temporary names of running processes apart, and the atomic counter those
  // of threads and repeated calls. For a.txt in process 12 the first name is ".a.txt.12-0.tmp".
  static std::atomic<unsigned> counter{0};
  fs::path temp = path.parent_path() / ("." + path.filename().string() + "." +
                                        std::to_string(platform::own_process_id()) + "-" +
                                        std::to_string(counter++) + ".tmp");
  auto written = platform::write_small_record({.target = path, .temporary = temp}, bytes);
  if (!written)
    return std::unexpected(written.error().path.string() + ": " +
                           zav_portable::system_error_text(written.error().code));
  return {};
}

namespace {

// The key is computed from the file as it is now. A file that is gone or was changed since the
// marker was written therefore has no marker; the marker's own content is not read.
bool marker_exists(const fs::path& sent_dir, std::string_view prefix, const fs::path& file) {
  auto key = file_evidence_key(file);
  if (!key) return false;
  return platform::entry_status(sent_dir / (std::string(prefix) + *key + ".txt"),
                                platform::LinkPolicy::kFollow)
      .has_value();
}

// The crash-sent folder itself, never through a link.
bool is_real_directory(const fs::path& dir) {
  // A link is described as a link here, so one that leads to a directory does not pass.
  auto status = platform::entry_status(dir, platform::LinkPolicy::kDescribeLink);
  return status && status->type == fs::file_type::directory;
}

struct DirEntry {
  // Paths are built from this name, because the converted one below may no longer match the file
  // on disk; the converted one is for comparing and for keys.
  std::string raw_name;
  std::string name;  // lossy UTF-8
  platform::EntryStatus info;
};

bool any_name(std::string_view) { return true; }

// Entries of a folder with their own metadata (links not followed), at most
// `limit` of those whose names `wanted` takes; other names are passed over
// uncounted.
std::vector<DirEntry> list_folder(const fs::path& dir, std::size_t limit = kMaxEvidenceEntries,
                                  bool (*wanted)(std::string_view) = any_name) {
  std::vector<DirEntry> out;
  // A folder that cannot be opened or listed gives the same empty result as an empty folder.
  auto folder = platform::Folder::open(dir);
  if (!folder) return out;
  auto entries = folder->list(limit, wanted);
  if (!entries) return out;
  for (auto& entry : *entries) {
    // The text form must be made before entry.name is moved into the new element.
    std::string name = name_text(fs::path(entry.name));
    out.push_back(DirEntry{std::move(entry.name), std::move(name), entry.status});
  }
  return out;
}

}  // namespace

namespace {

bool is_dump_name(std::string_view name) { return parse_dump_name(name).has_value(); }
bool is_evidence_name(std::string_view name) {
  return name == "last-crash.txt" || is_dump_name(name);
}

}  // namespace

fs::path errors_folder(const fs::path& root) { return root / "userdata" / "Errors"; }

// Goes through the main folder and then its hangs folder. Entries are appended to stand_ins, which
// may be null and is not cleared first.
std::vector<EvidenceFile> scan_errors_folder(const fs::path& errors_dir,
                                             std::vector<EvidenceFile>* stand_ins) {
  std::vector<EvidenceFile> out;
  for (bool in_hangs : {false, true}) {
    fs::path dir = in_hangs ? errors_dir / "hangs" : errors_dir;
    // Junk in the folder must not hide evidence: only evidence-shaped names
    // count towards the listing's bound.
    for (auto& entry :
         list_folder(dir, kMaxEvidenceEntries, in_hangs ? is_dump_name : is_evidence_name)) {
      // Folders, links, FIFOs, sockets and devices are not evidence.
      if (entry.info.type != fs::file_type::regular) {
        // Only the main folder's non-files are noted, since group_crash_items holds back crashes
        // because of them but not hangs.
        if (stand_ins != nullptr && !in_hangs) {
          stand_ins->push_back(EvidenceFile{dir / entry.raw_name, entry.name, entry.info.modified,
                                            entry.info.size, in_hangs});
        }
        continue;
      }
      out.push_back(EvidenceFile{dir / entry.raw_name, entry.name, entry.info.modified,
                                 entry.info.size, in_hangs});
    }
  }
  return out;
}

// Takes names of the form 8 digits, 6 digits and a process id, with an optional "-wer" before the
// extension. "00000000-000000-4321-wer.dmp" gives pid 4321 with wer set; the digits are counted
// but not checked as a calendar date or time.
std::optional<DumpName> parse_dump_name(std::string_view name) {
  if (!name.ends_with(".dmp")) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 4);
  auto first = stem.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = stem.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view date = stem.substr(0, first);
  std::string_view time = stem.substr(first + 1, second - first - 1);
  std::string_view rest = stem.substr(second + 1);
  if (date.size() != 8 || !zav_portable::all_ascii_digits(date) || time.size() != 6 ||
      !zav_portable::all_ascii_digits(time))
    return std::nullopt;
  DumpName dump;
  // The suffix has to go before the test for further hyphens below, which would otherwise reject
  // it.
  if (rest.ends_with("-wer")) {
    dump.wer = true;
    rest.remove_suffix(4);
  }
  // Ten digits are enough for the largest 32-bit value, 4294967295. The limit passed to
  // parse_decimal then turns down larger ten-digit numbers, so the cast loses nothing.
  if (rest.empty() || rest.size() > 10 || rest.find('-') != std::string_view::npos)
    return std::nullopt;
  const auto pid = zav_portable::parse_decimal(rest, UINT32_MAX);
  if (!pid) return std::nullopt;
  dump.pid = static_cast<std::uint32_t>(*pid);
  return dump;
}

// Has three outcomes that callers treat differently: none when the file cannot be read, false when
// it was read but lacks the signature or has fewer than four bytes, and true otherwise.
std::optional<bool> is_minidump(const fs::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return std::nullopt;
  const auto head = file->read_up_to(4);
  if (!head) return std::nullopt;
  return head->size() == 4 && std::memcmp(head->data(), kMinidumpSignature.data(), 4) == 0;
}

// Takes dumps without a minidump signature out of the list and deletes those that have settled.
// The result counts files deleted from disk, which can be fewer than the entries taken out.
std::uint64_t drop_junk_dumps(std::vector<EvidenceFile>& evidence, SystemTime now,
                              std::chrono::seconds settle) {
  std::uint64_t removed = 0;
  std::erase_if(evidence, [&](const EvidenceFile& file) {
    // An unreadable dump counts as real here and stays in the list, since nothing is known against
    // it.
    if (!parse_dump_name(file.name) || is_minidump(file.path).value_or(true)) return false;
    // A dump still being written may not have its header yet: it is only
    // left out of this pass.
    if (file.modified > now || now - file.modified < settle) return true;
    if (platform::remove_file(file.path)) ++removed;
    return true;
  });
  return removed;
}

// Keeps the newest dumps within a limit on number and one on total bytes, and deletes the others.
// Crash and hang dumps share both limits; last-crash.txt is not a dump name and is left alone.
std::vector<fs::path> retain_recent_dumps(const std::vector<EvidenceFile>& evidence) {
  std::vector<const EvidenceFile*> dumps;
  for (const auto& file : evidence) {
    if (parse_dump_name(file.name)) dumps.push_back(&file);
  }
  std::stable_sort(dumps.begin(), dumps.end(), [](const EvidenceFile* a, const EvidenceFile* b) {
    return a->modified > b->modified;
  });
  std::vector<fs::path> removed;
  std::size_t kept = 0;
  std::uint64_t kept_bytes = 0;
  for (const EvidenceFile* dump : dumps) {
    // Saturating, so that a huge size cannot wrap the total round to a small one and pass the
    // limit.
    const std::uint64_t total = zav_portable::saturating_add(kept_bytes, dump->size);
    // The total grows only for a dump that is kept, so an older, smaller one may still fit after a
    // larger one was refused. With a limit of 100 bytes and room by number, sizes 60, 50 and 30
    // keep the first and third: 60 + 50 is too much, 60 + 30 is not.
    if (kept < kRetainedDumps && total <= kRetainedDumpBytes) {
      // A file that cannot be read (held by its writer, or not ours to
      // read) takes no place: unreadable files must not push a real dump out.
      if (!is_minidump(dump->path).has_value()) continue;
      ++kept;
      kept_bytes = total;
      continue;
    }
    if (platform::remove_file(dump->path)) removed.push_back(dump->path);
  }
  return removed;
}

namespace {

// A dump name of the item's process, or last-crash.txt, held by a link or
// another non-file.
bool held_by_stand_in(const CrashItem& item, const std::vector<EvidenceFile>& stand_ins) {
  return std::any_of(stand_ins.begin(), stand_ins.end(), [&](const EvidenceFile& in) {
    if (in.name == "last-crash.txt") return true;
    const auto name = parse_dump_name(in.name);
    return item.pid && name && name->pid == *item.pid;
  });
}

}  // namespace

std::vector<CrashItem> group_crash_items(const std::vector<EvidenceFile>& evidence,
                                         const CrashTextRead& crash_text, SystemTime now,
                                         std::chrono::seconds settle,
                                         const std::vector<EvidenceFile>& stand_ins) {
  std::vector<const EvidenceFile*> ordered;
  for (const auto& file : evidence) ordered.push_back(&file);
  // Oldest first, because a dump is matched against the latest time its item has reached so far.
  std::stable_sort(
      ordered.begin(), ordered.end(),
      [](const EvidenceFile* a, const EvidenceFile* b) { return a->modified < b->modified; });

  std::vector<CrashItem> lone;     // hangs and a text of its own, in the order made
  std::vector<CrashItem> crashes;  // crash and wer items, in the order made
  const EvidenceFile* text_file = nullptr;
  for (const EvidenceFile* file : ordered) {
    if (!file->in_hangs && file->name == "last-crash.txt") {
      text_file = file;
      continue;
    }
    auto dump = parse_dump_name(file->name);
    if (!dump) continue;
    // Hang dumps are not merged: each one becomes an item of its own.
    if (file->in_hangs) {
      CrashItem hang;
      hang.kind = CrashKind::kHang;
      hang.dump = file->path;
      hang.pid = dump->pid;
      hang.first_modified = hang.last_modified = file->modified;
      lone.push_back(std::move(hang));
      continue;
    }
    CrashItem* item = nullptr;
    for (auto& candidate : crashes) {
      // The window is needed as well as the process id, since the system reuses ids. It is
      // measured from the item's latest file, so a chain may span more than one window: if it were
      // 60 seconds, dumps of one process at 0, 50 and 100 seconds would form one item.
      if (candidate.pid == dump->pid &&
          abs_difference(candidate.last_modified, file->modified) <= kSameCrashWindow) {
        item = &candidate;
        break;
      }
    }
    if (item == nullptr) {
      CrashItem fresh;
      // An item starts as a WER one and becomes a crash when a dump without the suffix or the
      // crash text joins it.
      fresh.kind = CrashKind::kWer;
      fresh.pid = dump->pid;
      fresh.first_modified = fresh.last_modified = file->modified;
      crashes.push_back(std::move(fresh));
      // Taken after push_back, which may move the vector's elements. The pointer is not kept
      // beyond this pass of the loop for the same reason.
      item = &crashes.back();
    }
    item->first_modified = std::min(item->first_modified, file->modified);
    item->last_modified = std::max(item->last_modified, file->modified);
    // The client's own dump takes the main place and pushes an earlier one into the extras. A WER
    // dump takes the main place only while it is free, so both orders of arrival end with the
    // client's dump in front.
    if (!dump->wer) {
      item->kind = CrashKind::kCrash;
      if (item->dump) item->extra_dumps.push_back(*item->dump);
      item->dump = file->path;
    } else if (!item->dump) {
      item->dump = file->path;
    } else {
      item->extra_dumps.push_back(file->path);
    }
  }

  // Runs after the dump loop so that the items' times are final when the text looks for its crash.
  // When crash_text is empty, the text file makes no item in this pass.
  if (text_file != nullptr && crash_text.has_value()) {
    const std::optional<std::uint32_t>& text_pid = *crash_text;
    CrashItem* nearest = nullptr;
    // A text without a process id cannot be matched to a crash and becomes an item of its own
    // below.
    if (text_pid) {
      for (auto& candidate : crashes) {
        if (candidate.pid != text_pid) continue;
        auto difference = abs_difference(candidate.last_modified, text_file->modified);
        if (difference > kSameCrashWindow) continue;
        // The strict comparison keeps the earlier candidate when two are equally near.
        if (nearest == nullptr ||
            difference < abs_difference(nearest->last_modified, text_file->modified)) {
          nearest = &candidate;
        }
      }
    }
    if (nearest != nullptr) {
      nearest->kind = CrashKind::kCrash;
      nearest->text = text_file->path;
      // Moving the latest time makes the settle test below cover the text file too; first_modified
      // stays that of the dumps.
      nearest->last_modified = std::max(nearest->last_modified, text_file->modified);
    } else {
      CrashItem alone;
      alone.kind = CrashKind::kCrash;
      alone.text = text_file->path;
      alone.pid = text_pid;
      alone.first_modified = alone.last_modified = text_file->modified;
      lone.push_back(std::move(alone));
    }
  }

  std::vector<CrashItem> items;
  // Items from the first list come first when their times are equal, because the sort below is
  // stable.
  for (auto* list : {&lone, &crashes}) {
    for (auto& item : *list) {
      // Young files may still be written; a time in the future is not trusted.
      if (item.last_modified > now || now - item.last_modified < settle) continue;
      // Hangs are exempt: a text or dump missing from the main folder says nothing about them.
      if (item.kind != CrashKind::kHang && held_by_stand_in(item, stand_ins)) continue;
      items.push_back(std::move(item));
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const CrashItem& a, const CrashItem& b) {
    return a.first_modified < b.first_modified;
  });
  return items;
}

// Hashes "name|size|nanoseconds" and keeps 16 hexadecimal digits. A 120-byte a.dmp modified 5
// seconds after the epoch is hashed as "a.dmp|120|5000000000". The keys live on in marker names,
// so a changed format would leave existing markers unmatched. A time before the epoch gives no
// key.
std::optional<std::string> evidence_key(std::string_view name, std::uint64_t size,
                                        SystemTime modified) {
  auto since = duration_cast<nanoseconds>(modified.time_since_epoch()).count();
  if (since < 0) return std::nullopt;
  std::string text(name);
  text += '|';
  text += std::to_string(size);
  text += '|';
  text += std::to_string(since);
  return zav_release::sha256_hex(text).substr(0, 16);
}

std::optional<std::string> file_evidence_key(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  auto info = platform::entry_status(path, platform::LinkPolicy::kFollow);
  if (!info) return std::nullopt;
  // The name goes through name_text as it does in list_folder, so a key made from a path equals
  // one made from a scan of the same unchanged file.
  return evidence_key(name_text(path.filename()), info->size, info->modified);
}

bool has_key_marker(const fs::path& sent_dir, const fs::path& file) {
  return marker_exists(sent_dir, "key-", file);
}

bool has_kept_marker(const fs::path& sent_dir, const fs::path& file) {
  return marker_exists(sent_dir, "kept-", file);
}

// Drops the dumps whose writer check cannot be answered, so that one of them does not hold back
// the readable ones. If main dump A is unreadable and B and C are extras, B becomes the main dump
// and C the only extra. Kind, text and times stay as they were.
CrashItem without_unreadable_companions(const CrashItem& item) {
  std::vector<fs::path> readable;
  std::vector<fs::path> dumps;
  if (item.dump) dumps.push_back(*item.dump);
  dumps.insert(dumps.end(), item.extra_dumps.begin(), item.extra_dumps.end());
  for (const auto& dump : dumps) {
    // A dump held by its writer passes this test, so dump_in_use still finds it and makes the item
    // wait.
    if (platform::check_for_writer(dump) != platform::WriterCheck::kCannotTell) {
      readable.push_back(dump);
    }
  }
  // Only dumps that cannot be read: the item waits as before.
  if (readable.empty() || readable.size() == dumps.size()) return item;
  CrashItem out = item;
  out.dump = readable.front();
  out.extra_dumps.assign(readable.begin() + 1, readable.end());
  return out;
}

bool stands_as_no_file(const fs::path& path) {
  auto info = platform::entry_status(path, platform::LinkPolicy::kDescribeLink);
  return info && info->type != fs::file_type::regular;
}

// One dump that is held or cannot be checked makes the whole item wait. The crash text is not
// checked, and an item without dumps is not in use.
bool dump_in_use(const CrashItem& item) {
  std::vector<fs::path> dumps;
  if (item.dump) dumps.push_back(*item.dump);
  dumps.insert(dumps.end(), item.extra_dumps.begin(), item.extra_dumps.end());
  for (const auto& dump : dumps) {
    // A dump the client still writes, or one that cannot be asked about, waits.
    switch (platform::check_for_writer(dump)) {
      case platform::WriterCheck::kAbsent:
      case platform::WriterCheck::kNoWriter:
        // Continues the for loop, not the switch. A dump that has disappeared does not hold the
        // item back.
        continue;
      case platform::WriterCheck::kWriterHolds:
      case platform::WriterCheck::kCannotTell:
        return true;
    }
  }
  return false;
}

// Runs the tests in a set order: reported, kept, replaced by a non-file, still in use. Deleted
// files are added to `removed`, which is not reset here, so a caller can total several passes.
std::vector<CrashItem> select_unreported(const std::vector<CrashItem>& items,
                                         const fs::path& sent_dir,
                                         const std::function<bool()>& operation_running,
                                         std::uint64_t& removed) {
  std::vector<CrashItem> out;
  for (const auto& item : items) {
    std::vector<fs::path> files;
    if (item.text) files.push_back(*item.text);
    if (item.dump) files.push_back(*item.dump);
    files.insert(files.end(), item.extra_dumps.begin(), item.extra_dumps.end());
    // One marked file is enough to treat the whole crash as reported, so a file that joined the
    // item later does not cause a second report.
    bool reported = std::any_of(files.begin(), files.end(), [&](const fs::path& file) {
      return has_key_marker(sent_dir, file);
    });
    if (reported) {
      // Asked afresh for a reported item. While an operation runs the files stay on disk, but the
      // item is skipped all the same.
      if (!operation_running()) {
        std::uint64_t count = remove_reported_files(sent_dir, item);
        removed = zav_portable::saturating_add(removed, count);
      }
      continue;
    }
    // Only dumps are asked about, because write_sent_record gives the text file a "key-" marker
    // even when `kept` is set.
    bool kept = (item.dump && has_kept_marker(sent_dir, *item.dump)) ||
                std::any_of(item.extra_dumps.begin(), item.extra_dumps.end(),
                            [&](const fs::path& dump) { return has_kept_marker(sent_dir, dump); });
    if (kept) continue;
    // Swapped for a link since the scan: sent now, the crash would go without
    // that file, and again with it once it stands as a file.
    if (std::any_of(files.begin(), files.end(), stands_as_no_file)) continue;
    // The reduced copy is what gets checked and returned, so the caller does not see the
    // unreadable dumps.
    CrashItem readable = without_unreadable_companions(item);
    if (dump_in_use(readable)) continue;
    out.push_back(std::move(readable));
  }
  return out;
}

std::uint64_t remove_reported_files(const fs::path& sent_dir, const CrashItem& item) {
  std::vector<fs::path> files;
  if (item.text) files.push_back(*item.text);
  if (item.dump) files.push_back(*item.dump);
  files.insert(files.end(), item.extra_dumps.begin(), item.extra_dumps.end());
  std::uint64_t count = 0;
  for (const auto& file : files) {
    // A file needs its own marker to be deleted. One that belongs to the item but was changed or
    // added after the report stays on disk.
    if (has_key_marker(sent_dir, file) && platform::remove_file(file)) ++count;
  }
  // The text, when there is one, is at index 0 and is skipped, since upload records are named
  // after dumps. These removals are not counted.
  for (std::size_t i = item.text ? 1 : 0; i < files.size(); ++i) {
    if (auto record = pending_upload_path(sent_dir, files[i])) (void)platform::remove_file(*record);
  }
  return count;
}

// Writes the lasting record first and the markers after it, stopping at the first failure. If the
// record itself cannot be written, no marker is left and select_unreported still sees the item as
// unreported. `kept` chooses the prefix of the dump markers.
std::expected<void, std::string> write_sent_record(const fs::path& sent_dir, const CrashItem& item,
                                                   const std::optional<std::string>& crash_text,
                                                   const std::optional<std::string>& event_id,
                                                   bool kept, SystemTime now) {
  if (auto made = platform::make_folders(sent_dir); !made) {
    return std::unexpected(sent_dir.string() + ": " +
                           zav_portable::system_error_text(made.error()));
  }
  const std::string kind(crash_kind_name(item.kind));
  const std::string pid = pid_text(item.pid);
  const std::string first =
      std::to_string(zav_launcher_platform::whole_seconds(item.first_modified));
  if (!crash_text) {
    // Without crash text the record is a single line. For process 42 with a first time of 1000
    // seconds its file name ends in "-42-1000.txt"; a missing process id reads "unknown" and a
    // missing event id "none".
    std::string line = "reported " + kind + " pid=" + pid + " event=" + event_id.value_or("none") +
                       " at=" + std::to_string(zav_launcher_platform::whole_seconds(now)) + "\n";
    if (auto written = write_record(sent_dir / (kind + "-" + pid + "-" + first + ".txt"), line);
        !written) {
      return written;
    }
  } else {
    if (auto written =
            write_record(sent_dir / ("last-crash-" + pid + "-" + first + ".txt"), *crash_text);
        !written) {
      return written;
    }
    // The text file counts as reported only when it still holds what was sent.
    if (item.text) {
      auto on_disk = read_file_capped(*item.text, kCrashTextCap);
      // The client may have written a newer crash into the same file in the meantime. Leaving the
      // marker out then lets the new text be reported later.
      if (on_disk && *on_disk == *crash_text) {
        if (auto key = file_evidence_key(*item.text)) {
          if (auto written = write_record(sent_dir / ("key-" + *key + ".txt"), ""); !written)
            return written;
        }
      }
    }
  }
  std::vector<fs::path> dumps;
  if (item.dump) dumps.push_back(*item.dump);
  dumps.insert(dumps.end(), item.extra_dumps.begin(), item.extra_dumps.end());
  for (const auto& dump : dumps) {
    auto key = file_evidence_key(dump);
    // A dump that is already gone has no key and needs no marker, so this is not an error.
    if (!key) continue;
    if (auto written = write_record(sent_dir / ((kept ? "kept-" : "key-") + *key + ".txt"), "");
        !written) {
      return written;
    }
  }
  return {};
}

// The record is tied to the dump's file name alone, not to its size or time: a.dmp has
// a.dmp.upload.json.
std::optional<fs::path> pending_upload_path(const fs::path& sent_dir, const fs::path& dump) {
  if (!dump.has_filename()) return std::nullopt;
  return sent_dir / (name_text(dump.filename()) + ".upload.json");
}

std::expected<void, std::string> write_pending_upload(const fs::path& record,
                                                      const PendingUpload& upload) {
  nlohmann::ordered_json value;
  value["id"] = upload.id;
  value["token"] = upload.token;
  value["attempts"] = upload.attempts;
  // Left out when there is no key; read_pending_upload does not require it.
  if (upload.text_key) value["text"] = *upload.text_key;
  return write_record(record, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Accepts a three-value array of id, token and attempts, or an object that may also carry the text
// key. Whatever else is wrong with the file, the caller just gets none.
std::optional<PendingUpload> read_pending_upload(const fs::path& record) {
  // The record is ours, in our own folder: a link planted there is not read.
  auto info = platform::entry_status(record, platform::LinkPolicy::kDescribeLink);
  if (!info || info->type != fs::file_type::regular) return std::nullopt;
  auto bytes = read_file_capped(record, kPendingUploadCap);
  if (!bytes) return std::nullopt;
  zav_release::JsonReader reader(*bytes);
  PendingUpload upload;
  if (reader.peek() == zav_release::JsonType::Array) {
    // The values must come in this order, and the next_element test after the third refuses a
    // longer array.
    if (!reader.begin_array() || !reader.next_element() || !reader.read_string(upload.id) ||
        !reader.next_element() || !reader.read_string(upload.token) || !reader.next_element() ||
        !reader.read_u32(upload.attempts) || reader.next_element() || reader.failed() ||
        !reader.finish()) {
      return std::nullopt;
    }
    return upload;
  }
  if (!reader.begin_object()) return std::nullopt;
  // These flags serve twice: a repeated key fails the read, and a missing one fails the test at
  // the end. The text key is optional, so its own value shows whether it was seen.
  bool seen_id = false, seen_token = false, seen_attempts = false;
  std::string_view key;
  while (reader.next_key(key)) {
    bool ok = true;
    if (key == "id") {
      ok = !seen_id && reader.read_string(upload.id);
      seen_id = true;
    } else if (key == "token") {
      ok = !seen_token && reader.read_string(upload.token);
      seen_token = true;
    } else if (key == "attempts") {
      ok = !seen_attempts && reader.read_u32(upload.attempts);
      seen_attempts = true;
    } else if (key == "text") {
      std::string text_key;
      ok = !upload.text_key && reader.read_string(text_key);
      upload.text_key = std::move(text_key);
    } else {
      ok = reader.skip_value();
    }
    if (!ok) return std::nullopt;
  }
  // next_key also ends the loop on malformed input, so the reader is asked for an error before the
  // fields count as complete.
  if (reader.failed() || !reader.finish() || !seen_id || !seen_token || !seen_attempts)
    return std::nullopt;
  return upload;
}

// Finds the upload record that was stored for the text file in its present state. If the text was
// rewritten since, its key differs and the record no longer matches.
std::optional<PendingUpload> pending_upload_of_text(const fs::path& sent_dir,
                                                    const fs::path& text) {
  const auto key = file_evidence_key(text);
  if (!key || !is_real_directory(sent_dir)) return std::nullopt;
  // Listed without a practical bound, as a record beyond a limit would be overlooked.
  for (const auto& entry : list_folder(sent_dir, SIZE_MAX)) {
    if (entry.info.type != fs::file_type::regular || !entry.name.ends_with(".upload.json")) {
      continue;
    }
    auto upload = read_pending_upload(sent_dir / entry.raw_name);
    // The key is known to be present here, so a record without a text key does not compare equal.
    if (upload && upload->text_key == key) return upload;
  }
  return std::nullopt;
}

// Removes "kept-" markers whose dump is not in `evidence`. The list should therefore come from a
// full scan: a dump missing from it loses its marker and would be selected for reporting again.
std::uint64_t prune_kept_markers(const fs::path& sent_dir,
                                 const std::vector<EvidenceFile>& evidence) {
  if (!is_real_directory(sent_dir)) return 0;
  std::vector<std::string> keys;
  for (const auto& file : evidence) {
    if (!parse_dump_name(file.name)) continue;
    if (auto key = evidence_key(file.name, file.size, file.modified)) keys.push_back(*key);
  }
  std::uint64_t count = 0;
  for (const auto& entry : list_folder(sent_dir, SIZE_MAX)) {
    const std::string& name = entry.name;
    // The 9 is "kept-" plus ".txt"; the size test keeps the subtraction below from wrapping. For
    // "kept-abcd.txt", 13 characters long, the key is the 4 characters from position 5.
    if (name.size() < 9 || !name.starts_with("kept-") || !name.ends_with(".txt")) continue;
    std::string key = name.substr(5, name.size() - 9);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    if (platform::remove_file(sent_dir / entry.raw_name)) ++count;
  }
  return count;
}

// Deletes the launcher's own records once they are older than kSentRecordLife. An entry exactly
// that old stays, as does one dated now or later.
std::uint64_t prune_sent_folder(const fs::path& sent_dir, SystemTime now) {
  if (!is_real_directory(sent_dir)) return 0;
  std::uint64_t count = 0;
  for (const auto& entry : list_folder(sent_dir, SIZE_MAX)) {
    if (entry.info.type == fs::file_type::directory || entry.info.type == fs::file_type::symlink)
      continue;
    SystemTime modified = entry.info.modified;
    if (modified >= now || now - modified <= kSentRecordLife) continue;
    const std::string& name = entry.name;
    bool ours = name.ends_with(".upload.json");
    if (!ours && name.ends_with(".txt")) {
      // "kept-" is absent from this list because those markers go by whether their dump still
      // exists, not by age; prune_kept_markers handles them.
      for (std::string_view prefix : {"last-crash-", "crash-", "wer-", "hang-", "key-"}) {
        ours = ours || name.starts_with(prefix);
      }
    }
    if (ours && platform::remove_file(sent_dir / entry.raw_name)) ++count;
  }
  return count;
}

// Tells whether the folder holds an entry named "hang-dump-..." younger than kHangDumpInterval. If
// that were 600 seconds, an entry from second 1000 would count at 1599 but not at 1600.
bool recent_hang_dump(const fs::path& dir, SystemTime now) {
  const std::uint64_t now_seconds = platform::whole_seconds(now);
  for (const auto& entry : list_folder(dir, SIZE_MAX)) {
    if (!entry.name.starts_with("hang-dump-")) continue;
    const std::uint64_t modified = platform::whole_seconds(entry.info.modified);
    // Entries dated in the future are passed over, which also keeps the unsigned subtraction below
    // from wrapping.
    if (modified > now_seconds) continue;
    if (now_seconds - modified < static_cast<std::uint64_t>(kHangDumpInterval.count())) return true;
  }
  return false;
}

}  // namespace zav_launcher
