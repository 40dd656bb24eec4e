#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-platform/fd_io.h"
#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/file_lease.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/pipe.h"
#include "zav-launcher-platform/small_record.h"

namespace zav_launcher_platform {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(SmallRecordTest, ReplacesOrKeepsAndNeverFollowsALink) {
  zav_testkit::TempDir dir;
  const fs::path outside = dir / "outside.txt";
  put(outside, "untouched");
  fs::create_symlink(outside, dir / "record.txt");

  // Replacing: a planted link is replaced, not written through.
  ASSERT_TRUE(
      write_small_record({.target = dir / "record.txt", .temporary = dir / ".record.tmp"}, "one"));
  EXPECT_FALSE(fs::is_symlink(dir / "record.txt"));
  EXPECT_EQ(contents(dir / "record.txt"), "one");
  EXPECT_EQ(contents(outside), "untouched");
  EXPECT_FALSE(fs::exists(dir / ".record.tmp"));

  // Keeping: an existing record stays and the write still counts as done.
  SmallRecord keep{.target = dir / "record.txt",
                   .temporary = dir / ".record.tmp",
                   .flush = true,
                   .keep_existing = true};
  ASSERT_TRUE(write_small_record(keep, "two"));
  EXPECT_EQ(contents(dir / "record.txt"), "one");
  EXPECT_FALSE(fs::exists(dir / ".record.tmp"));
  keep.target = dir / "fresh.txt";
  ASSERT_TRUE(write_small_record(keep, "two"));
  EXPECT_EQ(contents(dir / "fresh.txt"), "two");
  EXPECT_EQ((fs::status(dir / "fresh.txt").permissions() & fs::perms::owner_write),
            fs::perms::owner_write);

  // A failed rename names the target and leaves no temporary behind.
  fs::create_directory(dir / "folder");
  put(dir / "folder" / "inside", "x");
  auto failed =
      write_small_record({.target = dir / "folder", .temporary = dir / ".folder.tmp"}, "three");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().path, dir / "folder");
  EXPECT_FALSE(fs::exists(dir / ".folder.tmp"));
  // A temporary that cannot be created names the temporary.
  failed =
      write_small_record({.target = dir / "x", .temporary = dir / "missing" / "x.tmp"}, "four");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().path, dir / "missing" / "x.tmp");
  EXPECT_EQ(failed.error().code, std::errc::no_such_file_or_directory);
}

// The durable form the state, settings and registry documents use: the
// temporary is whole before the rename, the mode bits are set before the
// first byte, and a failed rename may keep the complete temporary.
TEST(SmallRecordTest, ADurableRecordIsWholeBeforeItsRename) {
  zav_testkit::TempDir dir;
  put(dir / "doc.json", "old");
  std::string seen_temporary, seen_target;
  std::vector<std::string> renames;
  ASSERT_TRUE(write_small_record(
      {.target = dir / "doc.json",
       .temporary = dir / "doc.json.tmp",
       .flush = true,
       .permissions = 0600,
       .before_rename =
           [&] {
             seen_temporary = contents(dir / "doc.json.tmp");
             seen_target = contents(dir / "doc.json");
           },
       .rename = [&](const fs::path& from, const fs::path& to) -> SysResult<void> {
         renames.push_back(from.filename().string() + ">" + to.filename().string());
         fs::rename(from, to);
         return {};
       }},
      "new"));
  EXPECT_EQ(seen_temporary, "new");
  EXPECT_EQ(seen_target, "old");
  EXPECT_EQ(renames, std::vector<std::string>{"doc.json.tmp>doc.json"});
  EXPECT_EQ(contents(dir / "doc.json"), "new");
  EXPECT_EQ(fs::status(dir / "doc.json").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);

  // A target that cannot be replaced (a folder with an entry).
  fs::create_directories(dir / "busy" / "inside");
  auto failed = write_small_record({.target = dir / "busy",
                                    .temporary = dir / "busy.tmp",
                                    .flush = true,
                                    .keep_temporary = true},
                                   "whole");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().path, dir / "busy");
  EXPECT_EQ(contents(dir / "busy.tmp"), "whole");
}

TEST(FolderTest, ListsEntriesByTheirOwnMetadataUpToALimit) {
  zav_testkit::TempDir dir;
  put(dir / "file", "12345");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);

  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder);
  auto entries = folder->list();
  ASSERT_TRUE(entries);
  std::map<std::string, EntryStatus> by_name;
  for (const auto& entry : *entries) by_name[entry.name] = entry.status;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["file"].type, fs::file_type::regular);
  EXPECT_EQ(by_name["file"].size, 5u);
  EXPECT_EQ(by_name["sub"].type, fs::file_type::directory);
  EXPECT_EQ(by_name["link"].type, fs::file_type::symlink);
  EXPECT_EQ(by_name["fifo"].type, fs::file_type::fifo);
  EXPECT_EQ(by_name["file"].modified.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  // A second listing of the same handle sees the same entries; a limit stops early.
  EXPECT_EQ(folder->list()->size(), 4u);
  EXPECT_EQ(folder->list(2)->size(), 2u);

  // Neither the folder nor a folder inside it is reached through a link.
  fs::create_directory_symlink(dir / "sub", dir / "sublink");
  EXPECT_FALSE(Folder::open(dir / "sublink"));
  EXPECT_FALSE(folder->open_folder("sublink"));
  ASSERT_TRUE(folder->open_folder("sub"));
  EXPECT_TRUE(folder->open_read("file"));
  EXPECT_FALSE(folder->open_read("link"));
  EXPECT_FALSE(folder->open_read("fifo"));

  EXPECT_EQ(entry_status(dir / "link", LinkPolicy::kFollow)->type, fs::file_type::regular);
  EXPECT_EQ(entry_status(dir / "link", LinkPolicy::kDescribeLink)->type, fs::file_type::symlink);
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(entry_exists(dir / "dangling"));
  EXPECT_FALSE(entry_exists(dir / "nowhere"));
}

TEST(WriterCheckTest, ALeaseTellsWhetherSomeoneWrites) {
  zav_testkit::TempDir dir;
  const fs::path dump = dir / "dump.dmp";
  put(dump, "MDMP");
  EXPECT_EQ(check_for_writer(dump), WriterCheck::kNoWriter);
  {
    auto writer = File::open_write_existing(dump);
    ASSERT_TRUE(writer);
    EXPECT_EQ(check_for_writer(dump), WriterCheck::kWriterHolds);
  }
  EXPECT_EQ(check_for_writer(dump), WriterCheck::kNoWriter);
  EXPECT_EQ(check_for_writer(dir / "missing.dmp"), WriterCheck::kAbsent);
  // A FIFO does not block the check.
  ASSERT_EQ(::mkfifo((dir / "fifo.dmp").c_str(), 0644), 0);
  EXPECT_NE(check_for_writer(dir / "fifo.dmp"), WriterCheck::kAbsent);
}

TEST(PipeTest, BothEndsCloseOnExecAndTheWholeBufferArrives) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  for (const int end : {pipe->read_end.get(), pipe->write_end.get()}) {
    const int flags = ::fcntl(end, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0) << end;
  }
  const std::string text(50000, 'x');
  std::thread writer([&] {
    EXPECT_TRUE(write_all(pipe->write_end.get(), text));
    pipe->write_end.reset();
  });
  std::string got;
  std::array<std::byte, 4096> buffer;
  for (;;) {
    auto n = read_some(pipe->read_end.get(), buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  writer.join();
  EXPECT_EQ(got, text);
  // Writing to a pipe nobody reads is an error value, never a hang.
  auto lonely = make_pipe();
  ASSERT_TRUE(lonely);
  lonely->read_end.reset();
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto failed = write_all(lonely->write_end.get(), "x");
  ::signal(SIGPIPE, old_pipe);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::broken_pipe);
  EXPECT_EQ(make_error_code(FileErrc::kWriteZero).message(), "failed to write whole buffer");
  EXPECT_EQ(lonely->write_end.close_reporting(), 0);
  EXPECT_FALSE(lonely->write_end.valid());
}

// Writing to a socket whose peer has gone must not end the process: the
// second launcher's show request meets a window that is just closing.
TEST(PipeTest, SendAllToAGonePeerIsAnErrorNotASignal) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd mine(ends[0]);
  UniqueFd(ends[1]).reset();
  auto sent = send_all(mine.get(), "show\n");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), std::error_code(EPIPE, std::system_category()));
}

}  // namespace
}  // namespace zav_launcher_platform
