#pragma once
// What the game client leaves when it crashes or hangs (dumps, hang dumps,
// last-crash.txt in userdata/Errors), how much of it is kept, how it is
// grouped into one item per crash, and how the outcome of each report is
// remembered in the launcher's crash-sent folder so nothing is sent twice.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher/report/crash_item.h"

namespace zav_launcher {

using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::size_t kMaxEvidenceEntries = 10000;  // per folder listing
inline constexpr std::size_t kRetainedDumps = 5;
inline constexpr std::uint64_t kRetainedDumpBytes = 200ull * 1024 * 1024;
inline constexpr std::chrono::seconds kSameCrashWindow{120};
inline constexpr std::chrono::seconds kSettleTime{30};
inline constexpr std::chrono::seconds kSentRecordLife{604800};
inline constexpr std::chrono::seconds kHangDumpInterval{86400};

struct EvidenceFile {
  std::filesystem::path path;
  std::string name;  // lossy UTF-8
  SystemTime modified;
  std::uint64_t size = 0;
  bool in_hangs = false;
};

struct DumpName {
  std::uint32_t pid = 0;
  bool wer = false;
};

// The read of last-crash.txt that grouping needs: none when it could not be
// read, else the process id the text names (if any).
using CrashTextRead = std::optional<std::optional<std::uint32_t>>;

struct PendingUpload {
  std::string id;
  std::string token;
  std::uint32_t attempts = 0;
  // The evidence key of the crash text its event carried, if any ("text").
  std::optional<std::string> text_key;
};

std::filesystem::path errors_folder(const std::filesystem::path& root);

// The files of Errors, then of Errors/hangs, in listing order. Folders,
// links and other non-regular entries are skipped; never fails. Those of
// them in Errors with a dump's name or named last-crash.txt go to
// `stand_ins` when given: a writer may swap a dump or the text for a link for
// a moment.
std::vector<EvidenceFile> scan_errors_folder(const std::filesystem::path& errors_dir,
                                             std::vector<EvidenceFile>* stand_ins = nullptr);

// "YYYYMMDD-HHMMSS-<pid>[-wer].dmp".
std::optional<DumpName> parse_dump_name(std::string_view name);

// What every minidump file begins with.
inline constexpr std::string_view kMinidumpSignature = "MDMP";

// True when the file begins as a minidump does; none when it cannot be read.
std::optional<bool> is_minidump(const std::filesystem::path& path);

// Drops from the evidence the files with dump names that are no minidumps,
// and removes those settled for `settle` before `now` from disk; gives how
// many it removed. A file that cannot be read is kept.
std::uint64_t drop_junk_dumps(std::vector<EvidenceFile>& evidence, SystemTime now,
                              std::chrono::seconds settle = kSettleTime);

// Removes all but the newest five dumps within 200 MiB; gives what it removed.
// A dump that cannot be read takes none of the five places and stays.
std::vector<std::filesystem::path> retain_recent_dumps(const std::vector<EvidenceFile>& evidence);

// One item per crash or hang, settled for `settle` before `now`, oldest first.
// A crash of a process whose dump name a stand-in holds waits: sent now, it
// would go without its dump, and again with it once the dump is a file. While
// a stand-in holds last-crash.txt, whose process is then unknown, every crash
// waits for the text in the same way.
std::vector<CrashItem> group_crash_items(const std::vector<EvidenceFile>& evidence,
                                         const CrashTextRead& crash_text, SystemTime now,
                                         std::chrono::seconds settle = kSettleTime,
                                         const std::vector<EvidenceFile>& stand_ins = {});

// First 16 hex digits of SHA-256("name|size|mtime-ns"); none before 1970.
std::optional<std::string> evidence_key(std::string_view name, std::uint64_t size,
                                        SystemTime modified);
std::optional<std::string> file_evidence_key(const std::filesystem::path& path);

bool has_key_marker(const std::filesystem::path& sent_dir, const std::filesystem::path& file);
bool has_kept_marker(const std::filesystem::path& sent_dir, const std::filesystem::path& file);

// The item without the dumps beside its own that cannot be read (not ours to
// read): once the item has settled, such a companion is not a dump still
// being written and must not hold the readable one back for ever. An item
// whose dumps are all unreadable is given back as it is.
CrashItem without_unreadable_companions(const CrashItem& item);

// True when something other than a regular file stands at the name now (a
// link, a folder, a FIFO): a writer swapping it for a moment. A name that is
// gone, or that cannot be looked at, is not.
bool stands_as_no_file(const std::filesystem::path& path);

// True while a writer still holds one of the item's dumps open.
bool dump_in_use(const CrashItem& item);

// Drops items already reported (removing their files when no operation runs,
// counted into `removed`), kept, still being written, or with a file that
// stands as no file now.
std::vector<CrashItem> select_unreported(const std::vector<CrashItem>& items,
                                         const std::filesystem::path& sent_dir,
                                         const std::function<bool()>& operation_running,
                                         std::uint64_t& removed);

std::uint64_t remove_reported_files(const std::filesystem::path& sent_dir, const CrashItem& item);

// Remembers a report: the sent record (or the reported crash text) and a
// marker per reported file.
std::expected<void, std::string> write_sent_record(const std::filesystem::path& sent_dir,
                                                   const CrashItem& item,
                                                   const std::optional<std::string>& crash_text,
                                                   const std::optional<std::string>& event_id,
                                                   bool kept, SystemTime now);

// Writes a small record of the crash-sent folder through a temporary sibling
// and a rename, so a reader never sees half of it and a planted link at the
// name is replaced, not followed.
std::expected<void, std::string> write_record(const std::filesystem::path& path,
                                              std::string_view bytes);

std::optional<std::filesystem::path> pending_upload_path(const std::filesystem::path& sent_dir,
                                                         const std::filesystem::path& dump);
std::expected<void, std::string> write_pending_upload(const std::filesystem::path& record,
                                                      const PendingUpload& upload);
// None when missing or unreadable.
std::optional<PendingUpload> read_pending_upload(const std::filesystem::path& record);
// The pending upload of the crash whose event carried this crash text: its
// dump was not read whole then, and is not one of the files now.
std::optional<PendingUpload> pending_upload_of_text(const std::filesystem::path& sent_dir,
                                                    const std::filesystem::path& text);

std::uint64_t prune_kept_markers(const std::filesystem::path& sent_dir,
                                 const std::vector<EvidenceFile>& evidence);
std::uint64_t prune_sent_folder(const std::filesystem::path& sent_dir, SystemTime now);
bool recent_hang_dump(const std::filesystem::path& dir, SystemTime now);

}  // namespace zav_launcher
