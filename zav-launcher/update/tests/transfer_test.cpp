/*
 * Checks the step that fills staging/b for a new release: missing content is downloaded, unchanged
 * files are linked from the retained release "a", and repeated content is linked from its first
 * copy. Both releases are published once for the suite and served by a local host, while a test
 * gets its own root and state. Most tests seal "a" with retain_old, plan against the manifest of
 * "b", run the transfer and then compare staging, byte counts, the host's access log and the
 * printed progress. The resume test runs itself again as a child that is killed halfway.
 */
#include "zav-launcher/update/transfer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <regex>

#include "testkit/cpp/open_root.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/update/release_plan.h"
#include "zav-launcher/update/seal_staging.h"
#include "zav-launcher/update/tests/update_fixture.h"

namespace zav_launcher {
namespace {

using namespace zav_update_test;

constexpr std::uint64_t kMiB = 1048576;

// The retained release "a" and the new release "b". In "b": game.exe and
// data/big.bin are reused from "a", data/new1.bin and data/new2.bin are new,
// and copies/ holds one reused and one new file again. Manifests list files in
// byte order, so the copies/ paths are the first occurrences.
const Files& old_files() {
  // The local static is built on the first call and lives to the end of the process, so the
  // returned reference stays valid. data/y.bin has no counterpart in "b" and takes no part in the
  // transfer.
  static const Files files = {{"game.exe", pattern(5000, 'g')},
                              {"data/big.bin", pattern(2 * kMiB + 300, 'b')},
                              {"data/y.bin", pattern(700, 'y')}};
  return files;
}
const Files& new_files() {
  static const Files files = {{"game.exe", pattern(5000, 'g')},
                              {"data/big.bin", pattern(2 * kMiB + 300, 'b')},
                              {"data/new1.bin", pattern(3 * kMiB + 11, 'n')},
                              {"data/new2.bin", pattern(kMiB + kMiB / 2, 'm')},
                              {"copies/big.bin", pattern(2 * kMiB + 300, 'b')},
                              {"copies/new1.bin", pattern(3 * kMiB + 11, 'n')}};
  return files;
}
// Content "a" lacks, counted once although new1.bin stands under two paths: 3145739 + 1572864 =
// 4718603 bytes, about 4.5 MiB.
constexpr std::uint64_t kNewBytes = (3 * kMiB + 11) + (kMiB + kMiB / 2);
// Files placed without a download of their own: game.exe 5000, big.bin twice 4194904 and the
// second new1.bin 3145739, together 7345643 bytes. Linked files count with their full size.
constexpr std::uint64_t kCopiedBytes = 5000 + 2 * (2 * kMiB + 300) + (3 * kMiB + 11);

struct ProgressLine {
  std::string phase;
  std::uint64_t bytes = 0, total_bytes = 0, files = 0, total_files = 0;
};

// Turns captured standard output into records. A line that is not a complete progress line fails
// the test, so the transfer may print nothing else there.
std::vector<ProgressLine> progress_lines(const std::string& out) {
  static const std::regex line(
      R"(zav-launcher: phase=(\w+) bytes=(\d+)/(\d+) files=(\d+)/(\d+) rate_mib_s=\d+\.\d)");
  std::vector<ProgressLine> lines;
  std::istringstream in(out);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, line)) << text;
    // A failed match leaves m empty; without this skip std::stoull would be given empty strings
    // and throw.
    if (m.empty()) continue;
    lines.push_back(
        {m[1], std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4]), std::stoull(m[5])});
  }
  return lines;
}

std::vector<ProgressLine> of_phase(const std::vector<ProgressLine>& lines,
                                   const std::string& phase) {
  std::vector<ProgressLine> out;
  for (const auto& l : lines) {
    if (l.phase == phase) out.push_back(l);
  }
  return out;
}

// Every line but the last of a phase marks one more step crossed; the last
// line shows the phase complete.
void expect_phase_lines(const std::vector<ProgressLine>& lines, std::uint64_t total_bytes,
                        std::uint64_t total_files) {
  // The assertion leaves this helper when there are no lines, so back() below is not called on an
  // empty vector.
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_GE(lines[i].bytes, (i + 1) * kMiB) << "line " << i;
    if (i > 0) {
      EXPECT_GE(lines[i].bytes, lines[i - 1].bytes);
    }
  }
  EXPECT_EQ(lines.back().bytes, total_bytes);
  EXPECT_EQ(lines.back().total_bytes, total_bytes);
  EXPECT_EQ(lines.back().files, total_files);
  EXPECT_EQ(lines.back().total_files, total_files);
}

class TransferTest : public ::testing::Test {
 protected:
  // A child process (fault points) uses its parent's publisher and host.
  static void SetUpTestSuite() {
    // The child loads the two releases its parent published instead of publishing them again, and
    // host_ stays null in it. Tests that read the access log must therefore do so in the parent.
    if (const char* parent = std::getenv("ZAV_TEST_PUBLISHER")) {
      publisher_ = std::make_unique<Publisher>(parent);
      old_ = publisher_->load("a");
      new_ = publisher_->load("b");
      base_url_ = std::getenv("ZAV_TEST_BASE_URL");
      ca_file_ = std::getenv("ZAV_TEST_CA");
      return;
    }
    publisher_ = std::make_unique<Publisher>();
    old_ = publisher_->publish("a", 1, old_files());
    new_ = publisher_->publish("b", 2, new_files());
    host_ = std::make_unique<zav_testkit::ReleaseHost>(publisher_->host());
    base_url_ = host_->base_url();
    ca_file_ = host_->ca_file();
  }
  static void TearDownTestSuite() {
    // The host was built from the publisher, so it goes first.
    host_.reset();
    publisher_.reset();
  }

  void SetUp() override {
    // The host serves the whole suite; without clearing, requests of an earlier test would count
    // in this one's byte sums.
    if (host_) host_->clear_access_log();
    if (const char* given = std::getenv("ZAV_TEST_ROOT")) {
      root_ = given;
    } else {
      own_root_.emplace("zav-root");
      root_ = own_root_->path();
    }
    // State is rebuilt for each test, so no retained release or active name carries over; only the
    // address of the shared host is filled in.
    state_ = State{};
    state_.base_url = base_url_;
  }

  // "a" sealed in versions/ and active (good).
  void retain_old() {
    retain(*publisher_, root_, state_, old_, old_files(), VersionStatus::kGood);
    state_.active = "a";
  }

  HttpClient client() const {
    auto built = build_http_client(ca_file_.string());
    EXPECT_TRUE(built.has_value());
    return *built;
  }

  std::expected<TransferResult, CoreError> transfer(const ReleasePlan& plan,
                                                    std::uint64_t progress_mb = 1,
                                                    std::string* out = nullptr) {
    // The capture must be ended on every path, since googletest allows only one at a time. The
    // result is therefore held until the output has been taken, also when the transfer failed.
    testing::internal::CaptureStdout();
    auto result = transfer_release(client(), RootFs::open(root_).value(), state_.base_url, "b",
                                   plan, TransferOptions{progress_mb, 0, {}});
    std::string captured = testing::internal::GetCapturedStdout();
    if (out) *out = std::move(captured);
    return result;
  }

  // Sums only what was sent under /objects/, so requests for other paths do not disturb a
  // comparison with kNewBytes.
  std::uint64_t object_bytes_served() const {
    std::uint64_t sum = 0;
    for (const auto& entry : host_->access_log()) {
      if (entry.path.starts_with("/objects/")) sum += entry.bytes;
    }
    return sum;
  }

  fs::path staged(const std::string& path) const {
    return release_file_path(root_ / "staging" / "b", path);
  }

  static std::unique_ptr<Publisher> publisher_;
  static Published old_, new_;
  static std::unique_ptr<zav_testkit::ReleaseHost> host_;
  static std::string base_url_;
  static fs::path ca_file_;
  std::optional<TempDir> own_root_;
  fs::path root_;
  State state_;
};

std::unique_ptr<Publisher> TransferTest::publisher_;
Published TransferTest::old_;
Published TransferTest::new_;
std::unique_ptr<zav_testkit::ReleaseHost> TransferTest::host_;
std::string TransferTest::base_url_;
fs::path TransferTest::ca_file_;

TEST_F(TransferTest, FillsStagingFromDownloadsLinksAndCopiesThenSeals) {
  retain_old();
  // Expected split: copies/new1.bin and data/new2.bin are downloaded, game.exe and copies/big.bin
  // are reused from "a", and data/big.bin and data/new1.bin duplicate the copies/ files, which
  // sort before them.
  const ReleasePlan plan =
      plan_release(RootFs::open(root_).value(), state_, publisher_->key(), new_.manifest);
  ASSERT_EQ(plan.download.size(), 2u);
  ASSERT_EQ(plan.reuse.size(), 2u);
  ASSERT_EQ(plan.duplicates.size(), 2u);

  std::string out;
  auto result = transfer(plan, 1, &out);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->downloaded_bytes, kNewBytes);
  EXPECT_EQ(result->copied_bytes, kCopiedBytes);

  // Every file is in place with the manifest's content.
  auto diff = compare_tree(zav_testkit::open_root_or_fail(root_), root_ / "staging" / "b",
                           new_.manifest.files, true);
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->empty()) << format_tree_diff(*diff);
  // Downloads are flushed and marked before the transfer returns.
  for (const zav_release::FileEntry& file : plan.download) {
    EXPECT_EQ(stat_of(staged(file.path)).st_mode & 0222, 0u) << file.path;
  }

  // Reused files share the retained release's file; duplicates their first copy.
  const std::pair<std::string, std::string> reused_from[] = {{"game.exe", "game.exe"},
                                                             {"copies/big.bin", "data/big.bin"},
                                                             {"data/big.bin", "data/big.bin"}};
  for (const auto& [path, source] : reused_from) {
    // An equal inode number proves a hard link where equal content would also fit a copy. At least
    // two names are expected: the one in versions/a and the one in staging.
    const struct stat reused = stat_of(staged(path));
    EXPECT_EQ(reused.st_ino, stat_of(release_file_path(root_ / "versions" / "a", source)).st_ino)
        << path;
    EXPECT_GE(reused.st_nlink, 2u) << path;
  }
  // The first copy of this content was downloaded, so the duplicate is a link inside staging and
  // has no file in "a" behind it.
  EXPECT_EQ(stat_of(staged("copies/new1.bin")).st_ino, stat_of(staged("data/new1.bin")).st_ino);
  EXPECT_EQ(stat_of(staged("copies/big.bin")).st_ino, stat_of(staged("data/big.bin")).st_ino);

  // Only the new content crossed the network, each object once.
  const auto log = host_->wait_for_log(2);
  EXPECT_EQ(object_bytes_served(), kNewBytes);
  std::set<std::string> fetched;
  for (const auto& entry : log) {
    if (entry.path.starts_with("/objects/")) {
      // insert reports false for a path already seen, so an object fetched twice fails here,
      // although the size of the set alone would hide it.
      EXPECT_TRUE(fetched.insert(entry.path).second) << entry.path;
    }
  }
  EXPECT_EQ(fetched.size(), 2u);

  const auto lines = progress_lines(out);
  ASSERT_FALSE(lines.empty());
  // The copy phase must come last, because duplicates are linked from files the download phase
  // puts in place.
  EXPECT_EQ(lines.back().phase, "copy");
  expect_phase_lines(of_phase(lines, "download"), kNewBytes, 2);
  expect_phase_lines(of_phase(lines, "copy"), kCopiedBytes, 4);
  EXPECT_GE(of_phase(lines, "download").size(), 5u);  // four steps crossed, then the final line

  // Sealing: read-only, the entry startable, the folder moved.
  ASSERT_TRUE(
      seal_staging(RootFs::open(root_).value(), "b", new_.manifest.files, new_.manifest.entry));
  EXPECT_FALSE(fs::exists(root_ / "staging" / "b"));
  const fs::path sealed = root_ / "versions" / "b";
  for (const auto& file : new_.manifest.files) {
    EXPECT_EQ(stat_of(release_file_path(sealed, file.path)).st_mode & 0222, 0u) << file.path;
  }
  EXPECT_EQ(new_.manifest.entry, "game.exe");
  // Mode bits belong to the inode, and the staged game.exe is a link to the file in versions/a, so
  // both names show the same bits.
  EXPECT_NE(stat_of(sealed / "game.exe").st_mode & 0111, 0u);
  EXPECT_TRUE(fs::is_directory(root_ / "versions" / "a"));
}

TEST_F(TransferTest, EmptyPlanPrintsOneLineForEachPhase) {
  std::string out;
  // Nothing to transfer must still give one closing line for each phase with a rate of 0.0, and
  // both working folders must exist afterwards.
  auto result = transfer(ReleasePlan{}, 0, &out);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->downloaded_bytes, 0u);
  EXPECT_EQ(result->copied_bytes, 0u);
  EXPECT_EQ(out,
            "zav-launcher: phase=download bytes=0/0 files=0/0 rate_mib_s=0.0\n"
            "zav-launcher: phase=copy bytes=0/0 files=0/0 rate_mib_s=0.0\n");
  EXPECT_TRUE(fs::is_directory(root_ / "staging" / "b"));
  EXPECT_TRUE(fs::is_directory(root_ / "downloads"));
}

TEST_F(TransferTest, AlteredReuseSourceIsDownloadedInstead) {
  retain_old();
  const fs::path source = root_ / "versions" / "a" / "game.exe";
  // Write permission is restored first so that the retained file can be overwritten in place. The
  // size stays 5000, so only the hash can tell that the content changed.
  ASSERT_TRUE(set_readonly(source, false));
  write_file(source, pattern(5000, 'h'));  // same size, other bytes
  const ReleasePlan plan =
      plan_release(RootFs::open(root_).value(), state_, publisher_->key(), new_.manifest);

  auto result = transfer(plan);
  ASSERT_TRUE(result) << result.error().message;
  // The 5000 bytes of game.exe come on top of the new content: 4718603 + 5000 = 4723603.
  EXPECT_EQ(result->downloaded_bytes, kNewBytes + 5000);
  EXPECT_NE(log_text(root_).find(" 1 reuse sources failed verification; downloading them\n"),
            std::string::npos)
      << log_text(root_);
  EXPECT_EQ(read_text(staged("game.exe").string()), new_files().at("game.exe"));
  // A different inode shows that staging holds a file of its own and no link to the altered one.
  EXPECT_NE(stat_of(staged("game.exe")).st_ino, stat_of(source).st_ino);
}

// A leftover this run did not write counts only once its hash is the
// manifest's: one of the right size but the wrong bytes is fetched again.
TEST_F(TransferTest, AWrongLeftoverOfTheRightSizeIsFetchedAgain) {
  retain_old();
  const ReleasePlan plan =
      plan_release(RootFs::open(root_).value(), state_, publisher_->key(), new_.manifest);
  // Where the first copy of the duplicated content goes.
  write_file(staged("copies/new1.bin"), pattern(3 * kMiB + 11, 'x'));

  auto done = transfer(plan);
  ASSERT_TRUE(done) << done.error().message;
  // The full sum means the planted 3145739 bytes saved nothing, although their size was right.
  EXPECT_EQ(done->downloaded_bytes, kNewBytes);
  auto diff = compare_tree(zav_testkit::open_root_or_fail(root_), root_ / "staging" / "b",
                           new_.manifest.files, true);
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->empty()) << format_tree_diff(*diff);
}

// At a temporary copy's name in staging only what the launcher could have
// left goes: anything else stops the transfer with its remedy, before a thing
// is removed, and keeps every byte, as does what a second name leads to.
TEST_F(TransferTest, AtATemporarysNameInStagingOnlyTheLaunchersGoes) {
  retain_old();
  const ReleasePlan plan =
      plan_release(RootFs::open(root_).value(), state_, publisher_->key(), new_.manifest);
  const fs::path outside = root_ / "outside.txt";
  struct Shape {
    std::string name;
    std::function<void(const fs::path& at)> plant;
    std::string why;  // "" where the leftover is the launcher's
  };
  // An empty remedy marks the one shape that may be removed, a plain file with a single name. The
  // others must end in an error that starts with the path followed by this text.
  const Shape shapes[] = {
      {"an unfinished copy", [](const fs::path& at) { write_file(at, "part of a copy"); }, ""},
      {"a folder with a folder in it",
       [](const fs::path& at) { write_file(at / "saves" / "slot1.sav", "the player's save"); },
       " is a folder with files in it, not the launcher's temporary copy; move them out and "
       "remove the folder"},
      {"an empty folder", [](const fs::path& at) { fs::create_directories(at); },
       " is a folder, not the launcher's temporary copy; remove it"},
      {"a second name of a writable file",
       [&](const fs::path& at) { fs::create_hard_link(outside, at); },
       " has another name (a hard link), so it is not the launcher's temporary copy; remove it"},
      {"a link", [&](const fs::path& at) { fs::create_symlink(outside, at); },
       " is a reparse point (junction or link)"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // The first shape lets the transfer complete, which fills staging; starting from nothing keeps
    // one shape from affecting the next.
    fs::remove_all(root_ / "staging");
    write_file(outside, "the player's notes");
    // data/new1.bin is a duplicate in the plan, so this name belongs to the copy phase and not to
    // a download.
    const fs::path at = root_ / "staging" / "b" / "data" / "new1.bin.zav-tmp~";
    fs::create_directories(at.parent_path());
    shape.plant(at);
    auto done = transfer(plan);
    // Checked before the branches, so it holds for every shape. For the hard link and the symbolic
    // link it proves that the file behind the name was not written through.
    EXPECT_EQ(read_text(outside.string()), "the player's notes");
    if (shape.why.empty()) {
      ASSERT_TRUE(done) << done.error().message;
      // symlink_status does not follow links, so a link left at the name would count as present
      // even if its target were gone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
      continue;
    }
    ASSERT_FALSE(done);
    // rfind with position 0 matches only at the start of the message, so further text may follow
    // the remedy.
    EXPECT_EQ(done.error().message.rfind(at.string() + shape.why, 0), 0u) << done.error().message;
    EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
    // Only the folder shape has saves below it; for the others the status is not found and the
    // check is skipped.
    if (fs::is_directory(fs::symlink_status(at / "saves"))) {
      EXPECT_EQ(read_text((at / "saves" / "slot1.sav").string()), "the player's save");
    }
  }
}

TEST_F(TransferTest, FailedDownloadEndsTheTransferWithItsError) {
  // No published object has this hash, so the host answers 404. The plan is built by hand, and its
  // byte total must be set along with the entry.
  const zav_release::FileEntry missing{"missing.bin", 10, std::string(64, 'e')};
  ReleasePlan plan;
  plan.download.push_back(missing);
  plan.download_bytes = 10;
  auto result = transfer(plan);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_class, ErrorClass::kNetwork);
  EXPECT_NE(result.error().message.find("HTTP 404 Not Found"), std::string::npos)
      << result.error().message;
}

// The child role of the resume test: transfers until "copy-partial" ends it.
TEST_F(TransferTest, ResumesAfterAnInterruptedCopyPhase) {
  if (zav_testkit::child_role() == "copy-partial") {
    // The parent's root is still empty at this point, so the child retains "a" itself. What it
    // seals and stages stays on disk for the parent after the kill.
    retain_old();
    const ReleasePlan plan =
        plan_release(RootFs::open(root_).value(), state_, publisher_->key(), new_.manifest);
    (void)transfer_release(client(), RootFs::open(root_).value(), state_.base_url, "b", plan,
                           TransferOptions{1, 0, {}});
    // Reached only if the transfer returned, which means the fault point was never passed.
    ADD_FAILURE() << "copy-partial did not fire";
    return;
  }
  {
    zav_testkit::SelfExec child("TransferTest.ResumesAfterAnInterruptedCopyPhase", "copy-partial",
                                {{"ZAV_FAULT", "copy-partial"},
                                 {"ZAV_TEST_ROOT", root_.string()},
                                 {"ZAV_TEST_PUBLISHER", publisher_->dir().string()},
                                 {"ZAV_TEST_BASE_URL", base_url_},
                                 {"ZAV_TEST_CA", ca_file_.string()}});
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child.out() << child.err();
    EXPECT_NE(child.err().find("zav-launcher: fault copy-partial\n"), std::string::npos);
  }
  // Four copy jobs: the point fires after the second placed file.
  int placed = 0;
  for (const std::string path : {"game.exe", "copies/big.bin", "data/big.bin", "data/new1.bin"}) {
    placed += fs::exists(staged(path)) ? 1 : 0;
  }
  // The downloads are complete by then, so two of the four copy jobs are done and two are left for
  // the second run.
  EXPECT_EQ(placed, 2);

  // The child's state_ was lost with its process, so the parent starts from a fresh one and
  // retains "a" again before planning.
  state_ = State{};
  state_.base_url = base_url_;
  retain_old();
  // Drops the child's requests, so the byte sum below covers the second run alone.
  host_->clear_access_log();
  const ReleasePlan plan =
      plan_release(RootFs::open(root_).value(), state_, publisher_->key(), new_.manifest);
  std::string out;
  auto result = transfer(plan, 1, &out);
  ASSERT_TRUE(result) << result.error().message;
  // Both downloaded files were already in staging, and their content is accepted without asking
  // the host again.
  EXPECT_EQ(result->downloaded_bytes, 0u);
  EXPECT_EQ(object_bytes_served(), 0u);
  const auto lines = progress_lines(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().phase, "download");
  EXPECT_EQ(lines.front().total_bytes, 0u);
  // Totals cover the remaining work only: 4 copy jobs less the 2 placed before the kill leaves 2.
  EXPECT_EQ(lines.back().total_files, 2u);
  auto diff = compare_tree(zav_testkit::open_root_or_fail(root_), root_ / "staging" / "b",
                           new_.manifest.files, true);
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->empty()) << format_tree_diff(*diff);
}

TEST(DownloadConcurrency, FollowsTheRateLimit) {
  struct Case {
    std::uint64_t max_kbps;
    unsigned tasks;
  };
  // The expected values fit one task for each full 128 of the limit, held between 1 and 8: 255
  // gives 1, 300 gives 2, 1023 gives 7. A limit of 0 gives the full 8 and not the minimum.
  for (const Case c : {Case{0, 8}, Case{10, 1}, Case{64, 1}, Case{255, 1}, Case{256, 2},
                       Case{300, 2}, Case{1023, 7}, Case{1024, 8}, Case{100000, 8}}) {
    const auto limiter = make_rate_limiter(c.max_kbps);
    EXPECT_EQ(download_concurrency(limiter.get()), c.tasks) << c.max_kbps;
  }
}

}  // namespace
}  // namespace zav_launcher
