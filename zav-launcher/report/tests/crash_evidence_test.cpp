/*
 * Follows crash evidence from the error folders to its disposal: parsing dump names, scanning,
 * grouping files into crashes, keeping only recent dumps, selecting what is still unreported,
 * recording what was sent and ageing those records out. Most tests lay out real files and stamp
 * them relative to a fixed present, since grouping, retention and expiry go by modification time.
 * Markers in the sent folder are tied to a file by its name, size and time, so a test must not
 * alter or restamp a file between recording it and looking it up.
 */
#include "zav-launcher/report/crash_evidence.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed present, passed to the functions under test, makes ages exact. Record names follow from
// it: a dump 200 s old carries 1799999800.
const SystemTime kNow = SystemTime(std::chrono::seconds(1'800'000'000));

// Stamps a link itself rather than its target, and works on folders too. A failed assertion here
// returns only from this helper, so the calling test goes on, though it is marked as failed.
void set_mtime(const fs::path& path, SystemTime when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  // Splitting by division suits times from 1970 on; an earlier time with a fraction of a second
  // would give a negative nanosecond part, which the call rejects.
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// At most 16 real bytes are written; a larger size is reached by extending the file, which leaves
// a hole, so a 150 MiB dump takes up hardly any disk space.
fs::path make_file(const fs::path& path, SystemTime when, std::uint64_t size = 16) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path) << std::string(std::min<std::uint64_t>(size, 16), 'd'); }
  if (size > 16) {
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  }
  // This has to come last, because writing and truncating both set the modification time to the
  // real present. The stream is already closed by its own block, so no late flush can disturb the
  // stamp.
  set_mtime(path, when);
  return path;
}

// The names stay in the order given, so comparing the result also checks the order in which files
// were removed or attached.
std::string names(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : ",") + p.filename().string();
  return out;
}

// Puts one crash on one line and leaves out absent parts, so the grouping table can state its
// expected results as plain strings.
std::string describe(const CrashItem& item) {
  std::string out(crash_kind_name(item.kind));
  out += " pid=" + (item.pid ? std::to_string(*item.pid) : std::string("none"));
  if (item.dump) out += " dump=" + item.dump->filename().string();
  if (!item.extra_dumps.empty()) out += " extra=" + names(item.extra_dumps);
  if (item.text) out += " text";
  return out;
}

// A name needs 8 digits, 6 digits, a process id and optionally "-wer", with a lowercase extension.
// The id must fit 32 bits, so 4294967295 passes and 4294967296 does not. A leading plus sign is
// accepted and "+7" reads as 7.
TEST(CrashEvidenceTest, DumpNames) {
  const std::pair<const char*, std::optional<std::pair<std::uint32_t, bool>>> cases[] = {
      {"20261214-101500-4242.dmp", std::pair{4242u, false}},
      {"20261214-101500-4242-wer.dmp", std::pair{4242u, true}},
      {"20261214-101500-+7.dmp", std::pair{7u, false}},
      {"20261214-101500-4294967295.dmp", std::pair{4294967295u, false}},
      {"20261214-101500-4294967296.dmp", std::nullopt},
      {"20261214-101500-4242.DMP", std::nullopt},
      {"2026121-101500-4242.dmp", std::nullopt},
      {"20261214-10150-4242.dmp", std::nullopt},
      {"20261214-101500-4242-hang.dmp", std::nullopt},
      {"20261214-101500-.dmp", std::nullopt},
      {"20261214-101500--wer.dmp", std::nullopt},
      {"20261214-101500-12345678901.dmp", std::nullopt},
      {"2026121a-101500-1.dmp", std::nullopt},
      {"last-crash.txt", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    auto parsed = parse_dump_name(name);
    // Asserting that both sides agree on having a value keeps the dereferences below from touching
    // an empty optional.
    ASSERT_EQ(parsed.has_value(), expected.has_value()) << name;
    if (parsed) {
      EXPECT_EQ(parsed->pid, expected->first) << name;
      EXPECT_EQ(parsed->wer, expected->second) << name;
    }
  }
}

TEST(CrashEvidenceTest, ScanListsFilesOfBothFoldersAndNothingElse) {
  zav_testkit::TempDir root("zav-evidence");
  auto errors = errors_folder(root.path());
  make_file(errors / "20261214-101500-1.dmp", kNow - 100s);
  make_file(errors / "hangs" / "20261214-101500-2.dmp", kNow - 50s, 4096);
  fs::create_directories(errors / "sub");
  // This link has a valid dump name and a readable target, so only its file type can keep it out
  // of the list.
  fs::create_symlink("/etc/passwd", errors / "20261214-101500-3.dmp");
  // Opening a FIFO for reading blocks until a writer appears, so a scan that opened entries
  // without checking their type could hang here.
  ASSERT_EQ(::mkfifo((errors / "20261214-101500-4.dmp").c_str(), 0644), 0);
  auto found = scan_errors_folder(errors);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "20261214-101500-1.dmp");
  EXPECT_FALSE(found[0].in_hangs);
  EXPECT_EQ(found[0].modified, kNow - 100s);
  EXPECT_TRUE(found[1].in_hangs);
  EXPECT_EQ(found[1].size, 4096u);
  EXPECT_TRUE(scan_errors_folder(root / "absent").empty());
}

// Ages are taken from the modification time, not from the date in the name: two files with the
// same stamp in their names fall on either side of the 30 s settling limit. Files of one process
// merge within 120 s, so ages 200 and 110 are 90 s apart and make one crash, while 231 and 110 are
// 121 s apart and make two.
TEST(CrashEvidenceTest, GroupingByProcessAndTime) {
  struct Case {
    const char* what;
    std::vector<std::tuple<const char*, std::chrono::seconds, bool>> files;  // name, age, in hangs
    // This has three states: an outer nullopt means the text could not be read, an inner nullopt
    // means it was read but named no process, and a number is the process it named.
    CrashTextRead text;
    std::vector<std::string> expected;
  };
  // In the case of the nearest crash, the text is 150 s old and the dumps 400 s and 200 s. The
  // distances are 250 s and 50 s, so the text joins the second dump. The dumps themselves are 200
  // s apart and stay two crashes.
  const Case cases[] = {
      {"crash and wer 90 s apart are one crash",
       {{"20261214-101500-4242.dmp", 200s, false}, {"20261214-101630-4242-wer.dmp", 110s, false}},
       std::nullopt,
       {"crash pid=4242 dump=20261214-101500-4242.dmp extra=20261214-101630-4242-wer.dmp"}},
      {"121 s apart they are two",
       {{"20261214-101500-4242.dmp", 231s, false}, {"20261214-101701-4242-wer.dmp", 110s, false}},
       std::nullopt,
       {"crash pid=4242 dump=20261214-101500-4242.dmp",
        "wer pid=4242 dump=20261214-101701-4242-wer.dmp"}},
      {"a later crash dump displaces a wer dump",
       {{"20261214-101500-9-wer.dmp", 200s, false}, {"20261214-101510-9.dmp", 190s, false}},
       std::nullopt,
       {"crash pid=9 dump=20261214-101510-9.dmp extra=20261214-101500-9-wer.dmp"}},
      {"other processes are other crashes",
       {{"20261214-101500-1.dmp", 200s, false}, {"20261214-101500-2.dmp", 199s, false}},
       std::nullopt,
       {"crash pid=1 dump=20261214-101500-1.dmp", "crash pid=2 dump=20261214-101500-2.dmp"}},
      {"hangs are never merged",
       {{"20261214-101500-5.dmp", 300s, true}, {"20261214-101501-5.dmp", 299s, true}},
       std::nullopt,
       {"hang pid=5 dump=20261214-101500-5.dmp", "hang pid=5 dump=20261214-101501-5.dmp"}},
      {"the text joins the nearest crash of its process",
       {{"20261214-101500-7.dmp", 400s, false},
        {"20261214-101800-7.dmp", 200s, false},
        {"last-crash.txt", 150s, false}},
       std::optional<std::uint32_t>(7),
       {"crash pid=7 dump=20261214-101500-7.dmp", "crash pid=7 dump=20261214-101800-7.dmp text"}},
      {"a text of another process stands alone",
       {{"20261214-101500-7.dmp", 200s, false}, {"last-crash.txt", 150s, false}},
       std::optional<std::uint32_t>(8),
       {"crash pid=7 dump=20261214-101500-7.dmp", "crash pid=8 text"}},
      {"a text without a process id stands alone",
       {{"last-crash.txt", 150s, false}},
       std::optional<std::uint32_t>(),
       {"crash pid=none text"}},
      {"an unreadable text takes part in nothing",
       {{"last-crash.txt", 150s, false}},
       std::nullopt,
       {}},
      {"29 s is too young, 30 s has settled",
       {{"20261214-101500-1.dmp", 29s, false}, {"20261214-101500-2.dmp", 30s, false}},
       std::nullopt,
       {"crash pid=2 dump=20261214-101500-2.dmp"}},
      {"a time in the future is dropped",
       {{"20261214-101500-1.dmp", -60s, false}},
       std::nullopt,
       {}},
      {"other files are ignored",
       {{"notes.txt", 100s, false}, {"20261214-101500-1.DMP", 100s, false}},
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    std::vector<EvidenceFile> evidence;
    for (const auto& [name, age, hangs] : c.files) {
      // The folder "/e" is made up: grouping works from these records without needing the files. A
      // negative age puts the time after kNow.
      evidence.push_back({fs::path("/e") / name, name, kNow - age, 10, hangs});
    }
    std::vector<std::string> got;
    for (const auto& item : group_crash_items(evidence, c.text, kNow))
      got.push_back(describe(item));
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// Dumps are considered from newest to oldest, and both folders count against one limit.
TEST(CrashEvidenceTest, RetentionKeepsTheNewestFiveWithin200MiB) {
  zav_testkit::TempDir root("zav-evidence");
  auto errors = errors_folder(root.path());
  for (int i = 0; i < 6; ++i) {
    // Ages run from 100 s down to 95 s, so number 0 is the oldest of the six and the one to go.
    // Each is 1 MiB, which keeps the size limit out of play.
    make_file(errors / ("20261214-10150" + std::to_string(i) + "-1.dmp"),
              kNow - std::chrono::seconds(100 - i), 1 << 20);
  }
  // Far older than any of the dumps, yet it must survive: only names that parse as dumps are
  // counted or removed.
  make_file(errors / "last-crash.txt", kNow - 1000s);
  auto removed = retain_recent_dumps(scan_errors_folder(errors));
  EXPECT_EQ(names(removed), "20261214-101500-1.dmp");
  EXPECT_FALSE(fs::exists(errors / "20261214-101500-1.dmp"));
  EXPECT_TRUE(fs::exists(errors / "last-crash.txt"));

  zav_testkit::TempDir big("zav-evidence");
  auto big_errors = errors_folder(big.path());
  make_file(big_errors / "20261214-101500-1.dmp", kNow - 10s, 150ull << 20);
  make_file(big_errors / "hangs" / "20261214-101400-1.dmp", kNow - 20s, 150ull << 20);
  make_file(big_errors / "20261214-101300-1.dmp", kNow - 30s, 10ull << 20);
  // The newest dump takes 150 MiB. The second would bring the total to 300 MiB and is removed, but
  // the third, older still, fits at 160 MiB and stays. A dump that is too big is skipped and does
  // not end the walk.
  EXPECT_EQ(names(retain_recent_dumps(scan_errors_folder(big_errors))), "20261214-101400-1.dmp");
  EXPECT_TRUE(fs::exists(big_errors / "20261214-101300-1.dmp"));
}

// Runs `work` on a thread that reads files only as their mode bits allow, as
// a launcher run by an ordinary account does (the tests run as root).
template <class Work>
void as_ordinary_account(Work work) {
  // Linux keeps capabilities per thread and the raw system call changes only the calling one, so
  // the rest of the test keeps its rights. Joining at once lets the work refer to the caller's
  // variables and makes its results visible afterwards.
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    // The current sets are read first so that only the two file access rights are taken away and
    // the others are written back as they were.
    ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      // Version 3 spreads the capabilities over two 32-bit words: the quotient picks the word and
      // the remainder the bit. These two are numbers 1 and 2, so both bits lie in the first word.
      caps[cap / 32].effective &= ~(1u << (cap % 32));
    }
    // If this fails, the assertion leaves the thread's function before the work runs, so the work
    // is not run with full rights by mistake.
    ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0);
    work();
  }).join();
}

// Files with dump names that cannot be read, all newer than the one real
// dump: they take none of the five places, so the real dump stays.
TEST(CrashEvidenceTest, UnreadableFilesTakeNoPlaceAmongTheFiveKept) {
  zav_testkit::TempDir root("zav-evidence");
  auto errors = errors_folder(root.path());
  const auto real = make_file(errors / "20261214-090000-1.dmp", kNow - 3600s);
  std::vector<fs::path> unreadable;
  for (int i = 0; i < 6; ++i) {
    unreadable.push_back(make_file(errors / ("20261214-10150" + std::to_string(i) + "-2.dmp"),
                                   kNow - std::chrono::seconds(100 - i)));
    fs::permissions(unreadable.back(), fs::perms::none);
  }
  std::vector<fs::path> removed;
  as_ordinary_account([&] {
    // Confirms that the rights are really gone; otherwise the test could pass without ever meeting
    // an unreadable file.
    ASSERT_FALSE(std::ifstream(unreadable[0]).is_open()) << "the file is still readable";
    removed = retain_recent_dumps(scan_errors_folder(errors));
  });
  // Seven dumps lie in the folder but only one is readable, so the count of five is not reached
  // and nothing is removed.
  EXPECT_EQ(names(removed), "");
  EXPECT_TRUE(fs::exists(real));
  for (const auto& file : unreadable) EXPECT_TRUE(fs::exists(file)) << file;

  // Readable dumps still fill the five places past the unreadable ones.
  for (int i = 0; i < 5; ++i) {
    // Ages of 1000 s to 996 s place these between the unreadable files, at about 100 s, and the
    // real dump at 3600 s.
    make_file(errors / ("20261214-09500" + std::to_string(i) + "-3.dmp"),
              kNow - std::chrono::seconds(1000 - i));
  }
  as_ordinary_account([&] { removed = retain_recent_dumps(scan_errors_folder(errors)); });
  // Six readable dumps now compete for five places and the oldest of them goes. Had the unreadable
  // ones been counted, they would have filled the places and more files would have been removed.
  EXPECT_EQ(names(removed), "20261214-090000-1.dmp");
}

// Junk beyond the listing's bound must not hide dumps: they are still bounded.
TEST(CrashEvidenceTest, JunkEntriesDoNotHideDumps) {
  zav_testkit::TempDir root("zav-evidence");
  auto errors = errors_folder(root.path());
  for (int i = 0; i < 8; ++i) {
    make_file(errors / ("20261214-10150" + std::to_string(i) + "-1.dmp"),
              kNow - std::chrono::seconds(100 - i));
  }
  make_file(errors / "hangs" / "20261214-101500-2.dmp", kNow - 10s);
  // Made after the dumps, so a listing in creation order or its reverse puts
  // them on either side of the junk.
  for (const fs::path& dir : {errors, errors / "hangs"}) {
    // Each folder gets three times the bound in junk, so a scan that counted every entry towards
    // it would stop long before the end of the listing.
    for (int i = 0; i < 3 * static_cast<int>(kMaxEvidenceEntries); ++i) {
      const int fd = ::open((dir / ("junk-" + std::to_string(i))).c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  const auto found = scan_errors_folder(errors);
  // Eight dumps in the main folder and one under hangs; none of the junk is listed.
  EXPECT_EQ(found.size(), 9u);
  const auto removed = retain_recent_dumps(found);
  // The hang dump, 10 s old, is the newest and takes one place. The four newest of the other eight
  // take the rest, so numbers 0 to 3 go.
  EXPECT_EQ(removed.size(), 4u) << names(removed);
  EXPECT_FALSE(fs::exists(errors / "20261214-101500-1.dmp"));
  EXPECT_TRUE(fs::exists(errors / "20261214-101507-1.dmp"));
}

// A key is 16 hex digits drawn from a hash over name, size and time in nanoseconds, so a dump that
// is rewritten or restamped counts as a new one.
TEST(CrashEvidenceTest, EvidenceKeys) {
  auto key =
      evidence_key("x.dmp", 10, SystemTime(std::chrono::nanoseconds(1'700'000'000'123'456'789)));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);
  // SHA-256 of "x.dmp|10|1700000000123456789".
  EXPECT_EQ(*key, "41633f4d55945fb3");
  EXPECT_NE(key, evidence_key("x.dmp", 11,
                              SystemTime(std::chrono::nanoseconds(1'700'000'000'123'456'789))));
  // A time before 1970 yields no key at all, while the epoch itself is still valid.
  EXPECT_FALSE(evidence_key("x.dmp", 10, SystemTime(-1s)));
  EXPECT_TRUE(evidence_key("x.dmp", 10, SystemTime(0s)));
}

TEST(CrashEvidenceTest, ADumpHeldOpenForWritingIsInUse) {
  zav_testkit::TempDir root("zav-evidence");
  auto dump = make_file(root / "20261214-101500-1.dmp", kNow - 100s);
  CrashItem item;
  item.dump = dump;
  // A companion that does not exist must not make the item count as in use.
  item.extra_dumps = {root / "absent.dmp"};
  EXPECT_FALSE(dump_in_use(item));
  // The path reaches the script as $0, which avoids quoting it inside the command. The first exec
  // opens it for appending on descriptor 3, and the second replaces the shell with sleep, which
  // keeps both the descriptor and the process id that is looked up below.
  zav_testkit::ChildProcess writer(
      {"/bin/sh", "-c", "exec 3>>\"$0\"; exec sleep 3600", dump.string()});
  // The child starts on its own schedule, so the test polls its descriptors until the dump is
  // among them. Checking straight away would race with the shell.
  ASSERT_TRUE(zav_testkit::wait_for([&] {
    std::error_code ec;
    for (const auto& fd :
         fs::directory_iterator("/proc/" + std::to_string(writer.pid()) + "/fd", ec)) {
      // Descriptors can vanish while they are being listed, so the error code form is used and a
      // failed read simply does not match.
      if (fs::read_symlink(fd.path(), ec) == dump) return true;
    }
    return false;
  }));
  EXPECT_TRUE(dump_in_use(item));
  writer.stop();
  EXPECT_FALSE(dump_in_use(item));
}

// A settled crash dump beside an unreadable dump of the same process is
// reported without it; an item whose only dump cannot be read still waits.
TEST(CrashEvidenceTest, AnUnreadableCompanionDoesNotHoldTheDumpBack) {
  zav_testkit::TempDir root("zav-evidence");
  auto sent = root / "crash-sent";
  auto errors = errors_folder(root.path());
  const auto dump = make_file(errors / "20261214-101500-4242.dmp", kNow - 200s);
  const auto companion = make_file(errors / "20261214-101510-4242-wer.dmp", kNow - 190s);
  const auto lone = make_file(errors / "20261214-111500-77.dmp", kNow - 100s);
  for (const auto& file : {companion, lone}) fs::permissions(file, fs::perms::none);
  // Scanning and grouping run with full rights, so the unreadable files do become part of the
  // items. Only the selection below has to cope with them.
  auto items = group_crash_items(scan_errors_folder(errors), std::nullopt, kNow);
  ASSERT_EQ(items.size(), 2u);
  std::vector<CrashItem> selected;
  std::uint64_t removed = 0;
  as_ordinary_account([&] {
    ASSERT_FALSE(std::ifstream(companion).is_open()) << "the file is still readable";
    selected = select_unreported(
        items, sent, [] { return false; }, removed);
  });
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].dump, dump);
  EXPECT_TRUE(selected[0].extra_dumps.empty());
  // Leaving the companion out of the report does not delete it.
  EXPECT_TRUE(fs::exists(companion));
}

// A file of a crash swapped for a link or a folder between the scan and the
// reads: the crash waits rather than going out without it now and again with
// it once it stands as a file.
TEST(CrashEvidenceTest, ACrashWaitsWhileAFileOfItStandsAsNoFile) {
  zav_testkit::TempDir root("zav-evidence");
  const auto sent = root / "crash-sent";
  const auto errors = errors_folder(root.path());
  const auto dump = make_file(errors / "20261214-101500-4242.dmp", kNow - 200s);
  const auto companion = make_file(errors / "20261214-101510-4242-wer.dmp", kNow - 190s);
  const auto text = make_file(errors / "last-crash.txt", kNow - 190s);
  // The text has the same age as the companion and is 10 s from the dump, so all three files end
  // up in one item.
  const auto items = group_crash_items(scan_errors_folder(errors), CrashTextRead{4242u}, kNow);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0].extra_dumps.size(), 1u);
  ASSERT_TRUE(items[0].text);
  // Outside the errors folder, but under the same root, so a rename can move the file there and
  // back with its size and time unchanged.
  const fs::path aside = root / "aside";
  struct Case {
    const char* name;
    fs::path file;
    bool folder;  // a folder stands there, else a link to the file
  } cases[] = {
      {"the dump a link", dump, false},
      {"the companion a link", companion, false},
      {"the dump a folder", dump, true},
      {"the text a link", text, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::rename(c.file, aside);
    if (c.folder) {
      fs::create_directory(c.file);
    } else {
      // The link leads to the very file that was moved, so a read that followed it would succeed.
      // Only a check of the entry itself can notice the swap.
      fs::create_symlink(aside, c.file);
    }
    std::uint64_t removed = 0;
    EXPECT_TRUE(select_unreported(
                    items, sent, [] { return false; }, removed)
                    .empty());
    // Removes the link, not its target, or else the empty folder, which frees the name for the
    // real file.
    fs::remove(c.file);
    fs::rename(aside, c.file);
    // Selecting again with everything back in place shows that the wait left no marker behind: the
    // same item comes back whole.
    const auto selected = select_unreported(
        items, sent, [] { return false; }, removed);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0].dump, items[0].dump);
    EXPECT_EQ(selected[0].extra_dumps, items[0].extra_dumps);
  }
}

TEST(CrashEvidenceTest, MarkersDropReportedItemsAndTheirFilesGoWhenNothingRuns) {
  zav_testkit::TempDir root("zav-evidence");
  auto sent = root / "crash-sent";
  auto errors = errors_folder(root.path());
  auto dump = make_file(errors / "20261214-101500-4242.dmp", kNow - 200s);
  auto wer = make_file(errors / "20261214-101600-4242-wer.dmp", kNow - 140s);
  auto text = make_file(errors / "last-crash.txt", kNow - 130s);
  { std::ofstream(text, std::ios::trunc) << "crash text"; }
  // Rewriting the text changed both its size and its time. It is stamped again before the scan so
  // that it still falls near the dumps.
  set_mtime(text, kNow - 130s);
  auto items =
      group_crash_items(scan_errors_folder(errors), std::optional<std::uint32_t>(4242), kNow);
  ASSERT_EQ(items.size(), 1u);
  // An upload that was begun but not finished. The selection below still returns the item, so this
  // record alone does not count as reported.
  ASSERT_TRUE(write_pending_upload(*pending_upload_path(sent, dump), {"ev", "tok", 1, std::nullopt})
                  .has_value());
  std::uint64_t removed = 0;
  EXPECT_EQ(select_unreported(
                items, sent, [] { return false; }, removed)
                .size(),
            1u);

  ASSERT_TRUE(write_sent_record(sent, items[0], std::string("crash text"), std::string("ev9"),
                                false, kNow));
  // The time in the name is that of the main dump, 200 s before kNow, and not that of the text,
  // which is 130 s old.
  EXPECT_TRUE(fs::exists(sent / "last-crash-4242-1799999800.txt"));
  EXPECT_TRUE(has_key_marker(sent, text));
  EXPECT_TRUE(has_key_marker(sent, dump));
  EXPECT_TRUE(has_key_marker(sent, wer));

  // While a game or worker runs nothing is removed, but the item is still done.
  EXPECT_TRUE(select_unreported(
                  items, sent, [] { return true; }, removed)
                  .empty());
  // The callback answers whether a game or worker is running. While it says yes, the finished item
  // is dropped from the selection but its files stay.
  EXPECT_EQ(removed, 0u);
  EXPECT_TRUE(fs::exists(dump));
  EXPECT_TRUE(select_unreported(
                  items, sent, [] { return false; }, removed)
                  .empty());
  // Counts the dump, its companion and the text. The pending upload record goes as well, as
  // checked below, but is not part of the number.
  EXPECT_EQ(removed, 3u);
  EXPECT_FALSE(fs::exists(dump));
  EXPECT_FALSE(fs::exists(wer));
  EXPECT_FALSE(fs::exists(text));
  EXPECT_FALSE(fs::exists(*pending_upload_path(sent, dump)));
}

TEST(CrashEvidenceTest, SentRecordWithoutTextAndKeptDumps) {
  zav_testkit::TempDir root("zav-evidence");
  // Neither "deep" nor the folder inside it exists, so writing the record has to create both.
  auto sent = root / "deep" / "crash-sent";
  auto errors = errors_folder(root.path());
  auto dump = make_file(errors / "hangs" / "20261214-101500-77.dmp", kNow - 200s);
  auto items = group_crash_items(scan_errors_folder(errors), std::nullopt, kNow);
  ASSERT_EQ(items.size(), 1u);
  // The true argument marks the dump as one to keep. It gets a kept marker in place of a key
  // marker, which still drops it from later selections but protects it from deletion even when
  // nothing is running.
  ASSERT_TRUE(write_sent_record(sent, items[0], std::nullopt, std::nullopt, true, kNow));
  std::ifstream record(sent / "hang-77-1799999800.txt");
  std::string line((std::istreambuf_iterator<char>(record)), {});
  EXPECT_EQ(line, "reported hang pid=77 event=none at=1800000000\n");
  EXPECT_TRUE(has_kept_marker(sent, dump));
  EXPECT_FALSE(has_key_marker(sent, dump));
  std::uint64_t removed = 0;
  EXPECT_TRUE(select_unreported(
                  items, sent, [] { return false; }, removed)
                  .empty());
  EXPECT_TRUE(fs::exists(dump));

  // A kept marker lives as long as its dump, however old.
  auto kept_marker = sent / ("kept-" + *file_evidence_key(dump) + ".txt");
  // About eleven and a half days, well past the seven after which other records in this folder are
  // pruned.
  set_mtime(kept_marker, kNow - 1000000s);
  prune_sent_folder(sent, kNow);
  EXPECT_TRUE(fs::exists(kept_marker));
  EXPECT_EQ(prune_kept_markers(sent, scan_errors_folder(errors)), 0u);
  fs::remove(dump);
  // The marker is matched against the dumps found by the scan, so it goes once its dump is gone.
  EXPECT_EQ(prune_kept_markers(sent, scan_errors_folder(errors)), 1u);
  EXPECT_FALSE(fs::exists(kept_marker));
}

// The limit is 7 x 86400 = 604800 s. A record of exactly that age stays and one a second older
// goes. Names outside the known patterns, kept markers and times in the future are left alone,
// however old the file.
TEST(CrashEvidenceTest, TheSentFolderAgesOutAfterSevenDays) {
  zav_testkit::TempDir root("zav-evidence");
  auto sent = root / "crash-sent";
  const std::pair<const char*, std::chrono::seconds> files[] = {
      {"crash-4242-1.txt", 604801s},
      {"wer-1-1.txt", 604800s},
      {"notes.txt", 9000000s},
      {"key-0123456789abcdef.txt", 700000s},
      {"kept-0123456789abcdef.txt", 9000000s},
      {"x.dmp.upload.json", 700000s},
      {".upload.json", 700000s},
      {"hang-dump-5.txt", 700000s},
      {"last-crash-1-1.txt", 604801s},
      {"crash-future.txt", -100s},
  };
  for (const auto& [name, age] : files) make_file(sent / name, kNow - age);
  fs::create_directories(sent / "crash-dir.txt");
  // Stamped after its creation, and old enough to go by name and age, so only its being a folder
  // spares it.
  set_mtime(sent / "crash-dir.txt", kNow - 9000000s);
  EXPECT_EQ(prune_sent_folder(sent, kNow), 6u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(sent))
    left.push_back(entry.path().filename().string());
  // Directory listings come in no particular order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"crash-dir.txt", "crash-future.txt",
                                      "kept-0123456789abcdef.txt", "notes.txt", "wer-1-1.txt"}));

  // A linked crash-sent folder is never pruned.
  zav_testkit::TempDir other("zav-evidence");
  make_file(other / "crash-1-1.txt", kNow - 9000000s);
  fs::create_symlink(other.path(), root / "linked");
  // The linked folder holds a record that is old enough to prune, so a count of 0 shows that the
  // link was not followed.
  EXPECT_EQ(prune_sent_folder(root / "linked", kNow), 0u);
  EXPECT_TRUE(fs::exists(other / "crash-1-1.txt"));
}

// The window is open at both ends: exactly 86400 s is too old, a time 10 s ahead does not count,
// and 86399 s does.
TEST(CrashEvidenceTest, ARecentHangDumpIsOneLessThanADayOld) {
  zav_testkit::TempDir root("zav-evidence");
  EXPECT_FALSE(recent_hang_dump(root.path(), kNow));
  make_file(root / "hang-dump-1.txt", kNow - 86400s);
  make_file(root / "hang-dump-2.txt", kNow + 10s);
  EXPECT_FALSE(recent_hang_dump(root.path(), kNow));
  make_file(root / "hang-dump-3.txt", kNow - 86399s);
  EXPECT_TRUE(recent_hang_dump(root.path(), kNow));
}

TEST(CrashEvidenceTest, PendingUploadRecords) {
  zav_testkit::TempDir root("zav-evidence");
  auto record = root / "sent" / "20261214-101500-1.dmp.upload.json";
  // The quote in the id checks escaping, and the empty last field is left out of the text. The
  // parent folder does not exist beforehand.
  ASSERT_TRUE(write_pending_upload(record, {"ev\"1", "t", 1, std::nullopt}));
  std::ifstream in(record);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}),
            R"({"id":"ev\"1","token":"t","attempts":1})");
  // As with the consent file, object and array forms are both read, and unknown keys and a
  // trailing space are tolerated. Missing or repeated keys, a negative or quoted count and extra
  // array elements are refused. The long id makes a text of 4124 bytes that is well formed, so
  // only its length can get it refused.
  const std::pair<std::string, bool> cases[] = {
      {R"({"id":"a","token":"b","attempts":2})", true},
      {R"({"attempts":2,"token":"b","id":"a","extra":{"x":[1]}} )", true},
      {R"(["a","b",2])", true},
      {R"({"id":"a","token":"b"})", false},
      {R"({"id":"a","id":"a","token":"b","attempts":2})", false},
      {R"({"id":"a","token":"b","attempts":-1})", false},
      {R"({"id":"a","token":"b","attempts":"2"})", false},
      {R"(["a","b",2,3])", false},
      {R"({"id":"a","token":"b","attempts":2} x)", false},
      {"{\"id\":\"" + std::string(4090, 'a') + "\",\"token\":\"b\",\"attempts\":2}", false},
      {"", false},
  };
  for (const auto& [text, readable] : cases) {
    { std::ofstream(record, std::ios::trunc) << text; }
    EXPECT_EQ(read_pending_upload(record).has_value(), readable) << text;
  }
  EXPECT_FALSE(read_pending_upload(root / "absent.json"));
}

}  // namespace
}  // namespace zav_launcher
