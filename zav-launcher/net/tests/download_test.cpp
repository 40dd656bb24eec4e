/*
 * Runs whole object downloads against two kinds of host and checks the files on disk, the requests
 * the host saw, the counters and the error text. A common fixture builds a TransferContext in a
 * temporary folder; one suite on top of it serves a published tree through nginx, the other
 * scripts each answer on a fault server. A typical test plants a part or a sidecar, downloads, and
 * then compares requests and files. Counters live in the context and request records in the host,
 * so a later case in a loop needs a cleared log, a new object or a difference between two
 * readings.
 */
#include "zav-launcher/net/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <limits>
#include <thread>

#include "testkit/cpp/child_role.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/preload.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/fault_server/fault_server.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher/net/part_meta.h"
#include "zav-launcher/net/tests/net_fixture.h"
#include "zav-launcher/update/transfer.h"

namespace zav_launcher::net_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using zav_release::object_path;
using zav_release::sha256_hex;
using zav_testkit::TempDir;

// The error_code overload does not throw, so a missing file shows up as a size of 0 in the failed
// comparison instead of ending the test with an exception.
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// A download folder, a destination folder and a context for one test.
class DownloadFixture : public ::testing::Test {
 protected:
  // Replaces both the context and progress_, so a second call within a test drops the figures, the
  // client and the part folders of the first. Tests that need other time limits or a clean context
  // call it again.
  void make_context(const std::string& base_url, const HttpLimits& limits = test_limits()) {
    progress_ = make_progress("download", 0, 0, 1ull << 40);
    // The layout of an installation's download folder: a folder per prefix.
    ctx_ = std::make_unique<TransferContext>(base_url, work_ / "downloads", client_with_ca(limits),
                                             progress_, short_retry(), true);
    // Made up front because fs::is_empty(), which the test of bad object names applies to this
    // folder, throws when the folder does not exist.
    fs::create_directories(ctx_->download_dir);
  }
  // Part files live in a folder per first digit of the name.
  fs::path part(const std::string& h) const { return folder_of(h) / (h + ".part"); }
  fs::path sidecar(const std::string& h) const { return folder_of(h) / (h + ".part.json"); }
  // Creates the folder as a side effect, so tests can write straight to part() and sidecar(). Even
  // an existence check through them leaves the folder behind, which matters to a test that expects
  // the download folder to stay empty. A name beginning with "3f" belongs in the subfolder "3".
  fs::path folder_of(const std::string& h) const {
    const fs::path folder = ctx_->download_dir / h.substr(0, 1);
    fs::create_directories(folder);
    return folder;
  }
  // Joined without a separator: base_url has to end with a slash, as the one put together in the
  // fault suite's SetUp() does.
  std::string url_of(const std::string& h) const { return ctx_->base_url + object_path(h); }
  // Writes to the same dest_ on every call. The loops that compare its bytes remove it between
  // cases, so that the file of one case cannot satisfy the check of the next.
  std::expected<void, CoreError> download(const std::string& h, std::uint64_t size,
                                          RateLimiter* limiter = nullptr) {
    return download_object(*ctx_, h, dest_, size, limiter);
  }

  NoProxyEnv no_proxy_;
  // Has to stay declared before dest_, whose initializer uses it. Being declared before ctx_ also
  // means that the context is destroyed before the folder it works in.
  TempDir work_{"zav-dl"};
  fs::path dest_ = work_ / "staging" / "data" / "file.bin";
  std::shared_ptr<Progress> progress_;
  std::unique_ptr<TransferContext> ctx_;
};

// ---- against nginx -------------------------------------------------------

class NginxDownloadTest : public DownloadFixture {
 protected:
  void SetUp() override {
    host_ = std::make_unique<zav_testkit::ReleaseHost>(tree_.path(), test_ca().dir);
    make_context(host_->base_url());
  }
  // Publishes bytes as an object; returns its hash.
  std::string publish(const std::string& bytes) {
    const std::string h = sha256_hex(bytes);
    write_file(tree_ / object_path(h), bytes);
    return h;
  }
  // Asks the host for its own validator instead of computing one. on_head returns false once the
  // header is copied, so the body is not read; get() then reports a failure, which is expected
  // here and dropped.
  std::string host_etag(const std::string& h) {
    std::string etag;
    HttpHandlers handlers;
    handlers.on_head = [&](const HttpResponseHead& head) {
      etag = std::string(head.text("ETag").value_or(""));
      return false;
    };
    (void)ctx_->client.get(url_of(h), {}, handlers);
    // Waits before clearing: the host may write its log line after the client has its answer, and
    // a late line would be counted as a request of the test itself.
    host_->wait_for_log(1);
    host_->clear_access_log();
    return etag;
  }

  // Declared before host_, so the server is gone before the tree it serves is deleted.
  TempDir tree_{"zav-tree"};
  std::unique_ptr<zav_testkit::ReleaseHost> host_;
};

// The base case: with nothing kept, one GET without a Range brings the whole object, both counters
// equal its size, and neither temporary file is left beside the finished one.
TEST_F(NginxDownloadTest, FreshDownload) {
  const std::string bytes = object_bytes(300000);
  const std::string h = publish(bytes);
  auto r = download(h, bytes.size());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dest_), bytes);
  EXPECT_FALSE(fs::exists(part(h)));
  EXPECT_FALSE(fs::exists(sidecar(h)));
  EXPECT_EQ(ctx_->run_bytes.load(), bytes.size());
  EXPECT_EQ(progress_->bytes_done.load(), bytes.size());
  // The log is waited for, not just read, because a server can log a request after the client has
  // seen the end of the answer.
  auto log = host_->wait_for_log(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/" + object_path(h));
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].range, "");
}

// With 1000 of 300,000 bytes kept and a sidecar whose url, ETag and size all match, the request
// asks for bytes=1000- on condition of the ETag, and the host sends the remaining 299,000.
TEST_F(NginxDownloadTest, ResumeWithStrongETagSendsIfRange) {
  const std::string bytes = object_bytes(300000, 2);
  const std::string h = publish(bytes);
  const std::string etag = host_etag(h);
  // HTTP allows only a strong validator in If-Range. A strong ETag begins with a quote and a weak
  // one with W/, so the test stops here if the host gave a weak one or none.
  ASSERT_TRUE(etag.starts_with("\"")) << etag;
  write_file(part(h), bytes.substr(0, 1000));
  write_file(sidecar(h), part_meta_json({url_of(h), etag, bytes.size()}));

  auto r = download(h, bytes.size());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dest_), bytes);
  EXPECT_EQ(ctx_->run_bytes.load(), bytes.size() - 1000);  // the kept prefix is not counted again
  // but it is done: the figures shown continue from it and reach the size.
  EXPECT_EQ(progress_->bytes_done.load(), bytes.size());
  EXPECT_EQ(progress_->resumed_bytes.load(), 1000u);
  auto log = host_->wait_for_log(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 206);
  EXPECT_EQ(log[0].range, "bytes=1000-");
  EXPECT_EQ(log[0].if_range, etag);
  EXPECT_EQ(log[0].bytes, bytes.size() - 1000);
}

TEST_F(NginxDownloadTest, PartFilesKeptByEarlierVersionsAreResumed) {
  // Earlier versions kept the part files in the download folder itself.
  const std::string bytes = object_bytes(300000, 21);
  const std::string h = publish(bytes);
  const std::string etag = host_etag(h);
  write_file(ctx_->download_dir / (h + ".part"), bytes.substr(0, 1000));
  write_file(ctx_->download_dir / (h + ".part.json"),
             part_meta_json({url_of(h), etag, bytes.size()}));

  auto r = download(h, bytes.size());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dest_), bytes);
  // The prefix and its sidecar are both taken over from the old place: the range begins at the
  // kept length, and the If-Range value can only come from the old sidecar.
  auto log = host_->wait_for_log(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].range, "bytes=1000-");
  EXPECT_EQ(log[0].if_range, etag);
  EXPECT_FALSE(fs::exists(ctx_->download_dir / (h + ".part")));
  EXPECT_FALSE(fs::exists(ctx_->download_dir / (h + ".part.json")));

  // A part in its own folder wins over an old one, which is left alone.
  const std::string other = object_bytes(4000, 22);
  const std::string h2 = publish(other);
  write_file(part(h2), other);
  write_file(ctx_->download_dir / (h2 + ".part"), "stale");
  auto second = download_object(*ctx_, h2, work_ / "second.bin", other.size(), nullptr);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(read_file(work_ / "second.bin"), other);
  EXPECT_EQ(read_file(ctx_->download_dir / (h2 + ".part")), "stale");
  EXPECT_EQ(host_->access_log().size(), 1u);  // the complete part needed no request
}

// In each case 5000 good bytes lie beside a sidecar that cannot vouch for them. The prefix is
// still used, so the host sends a 206, but no If-Range goes out; whether the prefix was right is
// then settled by the hash of the whole object.
TEST_F(NginxDownloadTest, SidecarThatDoesNotMatchResumesWithoutIfRange) {
  const std::string bytes = object_bytes(200000, 3);
  const std::string h = publish(bytes);
  const std::string etag = host_etag(h);
  // `sidecar` is the file's raw text, or nullopt for no file. The readable ones each differ from a
  // match in one respect: a W/ before the ETag, no ETag, a url with an x added, a size of 200,001
  // instead of 200,000, or an ETag with characters a header value may not hold.
  struct Case {
    const char* name;
    std::optional<std::string> sidecar;
  } cases[] = {
      {"none", std::nullopt},
      {"weak", part_meta_json({url_of(h), "W/" + etag, bytes.size()})},
      {"no etag", part_meta_json({url_of(h), std::nullopt, bytes.size()})},
      {"other url", part_meta_json({url_of(h) + "x", etag, bytes.size()})},
      {"other size", part_meta_json({url_of(h), etag, bytes.size() + 1})},
      {"unreadable", std::string("{\"url\":")},
      // Not a header value: sent, it would fail every later run the same way.
      {"control character", part_meta_json({url_of(h), "\"a\r\nX: y\"", bytes.size()})},
      {"delete character", part_meta_json({url_of(h), "\"a\x7f\"", bytes.size()})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(part(h), bytes.substr(0, 5000));
    // Only the first case goes without a sidecar, so no file of an earlier case can take its
    // place.
    if (c.sidecar) write_file(sidecar(h), *c.sidecar);
    // Each case expects exactly one log entry, so the entry of the case before has to go first.
    host_->clear_access_log();
    auto r = download(h, bytes.size());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(dest_), bytes);
    auto log = host_->wait_for_log(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 206);
    EXPECT_EQ(log[0].range, "bytes=5000-");
    EXPECT_EQ(log[0].if_range, "");
    fs::remove(dest_);
  }
}

// Shows what If-Range is for. The ETag in the sidecar no longer fits, so the host ignores the
// Range and answers 200 with all 100,000 bytes. They replace the 40,000 stale ones within that one
// request; a 206 would have joined a new tail to an old prefix.
TEST_F(NginxDownloadTest, ObjectReplacedOnTheHostRestartsInTheSameAttempt) {
  // The host first served other bytes under the name; the part and sidecar came from them.
  const std::string good = object_bytes(100000, 4);
  const std::string h = sha256_hex(good);
  write_file(tree_ / object_path(h), object_bytes(100000, 5));
  const std::string old_etag = host_etag(h);
  write_file(part(h), object_bytes(100000, 5).substr(0, 40000));
  write_file(sidecar(h), part_meta_json({url_of(h), old_etag, good.size()}));
  // Now the host holds the right bytes (another modification time, so another ETag).
  write_file(tree_ / object_path(h), good);
  // nginx builds its ETag from modification time and size. Both contents are 100,000 bytes long
  // and written moments apart, so without the added hour the two ETags could be equal and the host
  // would resume the wrong prefix.
  fs::last_write_time(tree_ / object_path(h),
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  ASSERT_EQ(sha256_hex(good), h);

  auto r = download(h, good.size());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dest_), good);
  auto log = host_->wait_for_log(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].if_range, old_etag);
  EXPECT_EQ(log[0].bytes, good.size());
}

TEST_F(NginxDownloadTest, PartLongerThanTheHostsObjectGets416AndBothFilesGo) {
  // The host's object is shorter than what we hold: nginx answers 416 and
  // names its length, which is shorter than the release says.
  const std::string h = publish(object_bytes(2000, 6));
  // 3000 bytes are fewer than the 4000 expected, so the part looks resumable and a request goes
  // out; its range then starts beyond the host's 2000 bytes.
  write_file(part(h), object_bytes(3000, 7));
  write_file(sidecar(h), part_meta_json({url_of(h), std::nullopt, 4000}));
  auto r = download(h, 4000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_class, ErrorClass::kNetwork);
  EXPECT_EQ(r.error().message, url_of(h) +
                                   ": the host's object is 2000 bytes, shorter than the 4000 "
                                   "bytes the release says; try again later");
  auto log = host_->wait_for_log(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 416);
  EXPECT_EQ(log[0].range, "bytes=3000-");
  // With the part gone, the next run starts from 0 instead of asking for the same impossible range
  // again.
  EXPECT_FALSE(fs::exists(part(h)));
  EXPECT_FALSE(fs::exists(sidecar(h)));
}

// Here the excess can be seen without the host: 6000 bytes are kept for an object of 5000. The
// part is dropped first, so the single request carries no Range.
TEST_F(NginxDownloadTest, LocalPartLongerThanTheObjectIsDropped) {
  const std::string bytes = object_bytes(5000, 8);
  const std::string h = publish(bytes);
  write_file(part(h), object_bytes(6000, 9));
  auto r = download(h, bytes.size());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dest_), bytes);
  auto log = host_->wait_for_log(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].range, "");
}

// A part that has all 7000 bytes and the right hash becomes the destination file without a
// request, whatever its sidecar holds. Such bytes count as done but not as received: bytes_done
// reaches 7000 while run_bytes stays 0.
TEST_F(NginxDownloadTest, CompleteOrEmptyPartsNeedNoRequest) {
  const std::string bytes = object_bytes(7000, 10);
  const std::string h = publish(bytes);
  write_file(part(h), bytes);
  write_file(sidecar(h), "junk");
  ASSERT_TRUE(download(h, bytes.size()));
  EXPECT_EQ(read_file(dest_), bytes);
  EXPECT_FALSE(fs::exists(sidecar(h)));
  EXPECT_EQ(progress_->bytes_done.load(), bytes.size());

  // The empty object is never published, so a request for it would fail. Its file and the missing
  // folder above it still have to appear.
  const std::string empty = sha256_hex("");
  auto r = download_object(*ctx_, empty, work_ / "empty" / "e.bin", 0, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(fs::exists(work_ / "empty" / "e.bin"));
  EXPECT_EQ(fs::file_size(work_ / "empty" / "e.bin"), 0u);
  EXPECT_TRUE(host_->access_log().empty());
  EXPECT_EQ(ctx_->run_bytes.load(), 0u);
}

// The right length is not enough. These 7000 bytes belong to another object, so the hash rejects
// them and one request fetches the object.
TEST_F(NginxDownloadTest, CompletePartWithWrongHashIsRedownloaded) {
  const std::string bytes = object_bytes(7000, 11);
  const std::string h = publish(bytes);
  write_file(part(h), object_bytes(7000, 12));
  ASSERT_TRUE(download(h, bytes.size()));
  EXPECT_EQ(read_file(dest_), bytes);
  EXPECT_EQ(host_->wait_for_log(1).size(), 1u);
}

// A folder at the part's or the sidecar's name is no download: it goes, also
// when the host then fails, and the object starts over.
TEST_F(NginxDownloadTest, FoldersAtThePartOrSidecarNameAreRemoved) {
  const std::string bytes = object_bytes(6000, 13);
  const std::string h = publish(bytes);
  // A well-formed hash that is never published: the name passes the check, and the failure comes
  // from the host.
  const std::string missing = sha256_hex("not on the host");
  struct Case {
    const char* name;
    // A reference, not a copy: the address comparison in the loop tells by it whether the case
    // uses `missing`.
    const std::string& object;
    bool folder_at_part;
    bool folder_at_sidecar;
    bool part_beside;  // a kept prefix at the part's name
  } cases[] = {
      {"part", h, true, false, false},
      {"sidecar", h, false, true, false},
      {"both", h, true, true, false},
      {"sidecar beside a part", h, false, true, true},
      {"sidecar, host has no object", missing, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    // The inner folder makes the outer one non-empty, so removing it takes a recursive delete;
    // unlink or rmdir alone would fail.
    if (c.folder_at_part) fs::create_directories(part(c.object) / "inside");
    if (c.part_beside) write_file(part(c.object), bytes.substr(0, 1000));
    if (c.folder_at_sidecar) fs::create_directories(sidecar(c.object) / "inside");
    auto r = download(c.object, bytes.size());
    // Both folder checks come before the result is looked at, so they also cover the case in which
    // the host has no object and the download fails.
    EXPECT_FALSE(fs::is_directory(part(c.object)));
    EXPECT_FALSE(fs::is_directory(sidecar(c.object)));
    if (&c.object == &missing) {
      ASSERT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(dest_), bytes);
  }
}

// Sidecars whose part is gone go in one sweep; one beside its part stays.
TEST_F(NginxDownloadTest, TheSweepTakesOnlySidecarsWithoutTheirPart) {
  const std::string kept = sha256_hex("kept"), orphan = sha256_hex("orphan");
  ASSERT_TRUE(ctx_->part_folders.folder_for(kept));
  ASSERT_TRUE(ctx_->part_folders.folder_for(orphan));
  write_file(part(kept), "12");
  // "{}" is not a valid record, as url and size are required. The sweep keeps it all the same,
  // because only the presence of the part counts.
  write_file(sidecar(kept), "{}");
  write_file(sidecar(orphan), "{}");
  ctx_->part_folders.remove_orphan_sidecars();
  EXPECT_TRUE(fs::exists(sidecar(kept)));
  EXPECT_TRUE(fs::exists(part(kept)));
  EXPECT_FALSE(fs::exists(sidecar(orphan)));
}

TEST_F(NginxDownloadTest, ObjectNamesMustBeHashText) {
  // The names break the rule in different ways: path steps, capital letters, 63 or 65 characters,
  // and a slash as the 64th. The checks after the loop show that a refused name leads to neither a
  // folder nor a request.
  for (std::string bad : {std::string("../../etc/passwd"), std::string(64, 'A'),
                          std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "/"}) {
    auto r = download(bad, 10);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().error_class, ErrorClass::kOther);
    EXPECT_NE(r.error().message.find("not a SHA-256 hash text"), std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(ctx_->download_dir));
  EXPECT_TRUE(host_->access_log().empty());
}

// A link, a hard link to an outside file or a pipe at the part or sidecar
// name is dropped, never written through: the download starts over and
// succeeds, and the outside file keeps its bytes and mode.
TEST_F(NginxDownloadTest, PartFilesAreNotReachedThroughLinks) {
  enum Kind { kSymlink, kHardLink, kFifo };
  struct Plant {
    const char* name;
    bool at_sidecar;
    Kind kind;
    std::size_t victim_bytes;  // the outside file's size (a prefix of the object's size)
  };
  const Plant plants[] = {
      {"link at part", false, kSymlink, 7},         {"link at sidecar", true, kSymlink, 7},
      {"hard link at part", false, kHardLink, 7},   {"complete hard link", false, kHardLink, 5000},
      {"hard link at sidecar", true, kHardLink, 7}, {"pipe at part", false, kFifo, 0},
      {"pipe at sidecar", true, kFifo, 0},
  };
  int round = 0;
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.name);
    // A new seed per round gives each plant its own object and file names, so leftovers of one
    // round cannot affect another.
    const std::string bytes = object_bytes(5000, static_cast<unsigned>(40 + round++));
    const std::string h = publish(bytes);
    const fs::path victim = work_ / "victim";
    fs::remove(victim);
    fs::remove(dest_);
    // With 5000 bytes the outside file holds the complete, correct object. Length and hash would
    // both pass, so the part has to be refused for being a hard link and not for its content.
    const std::string kept = plant.victim_bytes == bytes.size() ? bytes : std::string("keep me");
    write_file(victim, kept);
    ::chmod(victim.c_str(), 0644);
    const fs::path at = plant.at_sidecar ? sidecar(h) : part(h);
    fs::create_directories(at.parent_path());
    // A good prefix beside the planted sidecar makes the download a resume, the situation in which
    // a sidecar is of use.
    if (plant.at_sidecar) write_file(part(h), bytes.substr(0, 100));
    if (plant.kind == kSymlink) fs::create_symlink(victim, at);
    if (plant.kind == kHardLink) fs::create_hard_link(victim, at);
    // Opening a pipe in blocking mode waits for a peer at the other end, so code that opened this
    // name like a plain file could hang here instead of failing.
    if (plant.kind == kFifo) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    }

    auto r = download(h, bytes.size());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(dest_), bytes);
    EXPECT_EQ(read_file(victim), kept);
    struct stat info {};
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // A count of 1 means that the outside file's own name is the only one left, so a hard link
    // planted at the part is gone. Symbolic links and pipes do not raise the count.
    if (!plant.at_sidecar) {
      EXPECT_EQ(info.st_nlink, 1u) << "the part name still leads outside";
    }
    fs::remove(sidecar(h));
  }
}

// The update's download tasks: eight at once sharing one context.
TEST_F(NginxDownloadTest, ParallelDownloadsShareTheCountersAndNeverRaceOnOneObject) {
  // The jobs name the strings they point into: kept apart from the jobs.
  std::vector<std::string> hashes, names;
  std::vector<std::uint64_t> sizes;
  for (unsigned i = 0; i < 12; ++i) {
    const std::string bytes = object_bytes(50000 + i * 1000, 100 + i);
    hashes.push_back(publish(bytes));
    names.push_back("data/" + std::to_string(i));
    sizes.push_back(bytes.size());
  }
  // The same object twice, to two places.
  hashes.push_back(hashes[0]);
  names.push_back("data/again");
  sizes.push_back(sizes[0]);
  std::vector<DownloadJob> jobs;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    jobs.push_back({names[i], hashes[i], sizes[i]});
    // The repeated object is added twice: twelve objects make 666,000 bytes and the repeat brings
    // 716,000. run_bytes has to reach the same sum, so the second copy is fetched as well, not
    // taken from the first.
    total += sizes[i];
  }
  const fs::path staging = work_ / "staging" / "b";
  auto done =
      run_downloads(zav_testkit::open_root_or_fail(work_.path()), *ctx_, staging, jobs, nullptr, 8);
  ASSERT_TRUE(done) << done.error().message;
  for (const DownloadJob& job : jobs) {
    EXPECT_EQ(sha256_hex(read_file(staging / job.path)), job.sha256) << job.path;
  }
  EXPECT_EQ(ctx_->run_bytes.load(), total);
  EXPECT_EQ(progress_->bytes_done.load(), total);
  EXPECT_EQ(progress_->files_done.load(), jobs.size());
  for (const auto& entry : fs::recursive_directory_iterator(ctx_->download_dir)) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();  // no part file or sidecar is left
  }
}

// The child: one object large enough to be hashed on a thread of its own,
// downloaded on one worker in a process whose threads cannot start threads
// (thread_faults.c); prints what the download gave.
ZAV_CHILD_ROLE(DownloadChild, NestedThreadRefused) {
  // The parent has to set the four ZAV_TEST_ variables. getenv() returns null for a missing one,
  // and neither a path nor a string can be built from null, so this role is of no use when started
  // by hand.
  const fs::path dir = std::getenv("ZAV_TEST_DIR");
  auto progress = make_progress("download", 0, 0, 1ull << 40);
  TransferContext context(std::getenv("ZAV_TEST_BASE_URL"), dir / "downloads",
                          client_with_ca(test_limits()), progress, short_retry(), true);
  fs::create_directories(context.download_dir);
  // The job points into a string literal and the environment, which both outlive it.
  const std::vector<DownloadJob> jobs{
      {"big.bin", std::getenv("ZAV_TEST_HASH"), std::stoull(std::getenv("ZAV_TEST_SIZE"))}};
  auto done = run_downloads(zav_testkit::open_root_or_fail(dir), context, dir / "staging", jobs,
                            nullptr, 1);
  std::printf("%s\n", done ? "downloaded" : done.error().message.c_str());
  // _Exit() does not flush stdio buffers, so without this call the line could be lost when stdout
  // is a pipe.
  std::fflush(stdout);
  std::_Exit(0);
}

// A task whose own thread cannot start reads as every system error does.
TEST_F(NginxDownloadTest, ATaskWhoseThreadCannotStartGivesTheSystemsTextWithItsNumber) {
  const std::string big = object_bytes(8 * 1024 * 1024, 21);
  const std::string h = publish(big);
  // The fault library is preloaded into the child alone, so the host and this process can still
  // start threads.
  zav_testkit::SelfExec child(
      "DownloadChild.NestedThreadRefused", "nested-thread",
      zav_testkit::preload_environment("libthread_faults.so",
                                       {{"ZAV_PRELOAD_NESTED_THREAD_EAGAIN", "1"},
                                        {"ZAV_TEST_DIR", work_.path().string()},
                                        {"ZAV_TEST_BASE_URL", host_->base_url()},
                                        {"ZAV_TEST_HASH", h},
                                        {"ZAV_TEST_SIZE", std::to_string(big.size())}}));
  const int status = child.wait();
  // The child exits with 0 for a failed download too. Another status means that it broke off
  // before it could print its result.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.out() << child.err();
  // Error 11 is EAGAIN on Linux, which pthread_create() reports when the system cannot provide
  // another thread.
  EXPECT_EQ(child.out(), "download task: Resource temporarily unavailable (os error 11)\n")
      << child.err();
}

TEST_F(NginxDownloadTest, OneClientReusesItsConnection) {
  for (unsigned i = 0; i < 5; ++i) {
    const std::string bytes = object_bytes(10000, 300 + i);
    auto r = download_object(*ctx_, publish(bytes), work_ / "seq" / std::to_string(i), bytes.size(),
                             nullptr);
    ASSERT_TRUE(r) << r.error().message;
  }
  auto log = host_->wait_for_log(5);
  ASSERT_EQ(log.size(), 5u);
  // The same connection number in all five entries shows that the connection was kept open between
  // downloads, so the TCP and TLS handshakes were done once.
  for (const auto& e : log) EXPECT_EQ(e.connection, log[0].connection);
}

TEST_F(NginxDownloadTest, RateLimitIsSharedByAllDownloads) {
  std::vector<std::string> hashes, names;
  for (unsigned i = 0; i < 4; ++i) {
    hashes.push_back(publish(object_bytes(40000, 200 + i)));
    names.push_back("paced/" + std::to_string(i));
  }
  std::vector<DownloadJob> jobs;
  for (std::size_t i = 0; i < hashes.size(); ++i) jobs.push_back({names[i], hashes[i], 40000});
  auto limiter = make_rate_limiter(64);  // 65,536 B/s: 160,000 bytes need about 2.4 s
  const auto start = std::chrono::steady_clock::now();
  auto done = run_downloads(zav_testkit::open_root_or_fail(work_.path()), *ctx_,
                            work_ / "staging" / "b", jobs, limiter.get(), 4);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(done) << done.error().message;
  // 160,000 / 65,536 is 2.44 s, which leaves a small margin above the bound. If each download had
  // the limit to itself, all four could end after about 0.61 s. No upper bound is checked, since a
  // busy machine may take longer.
  EXPECT_GE(took, 2400ms);
}

// What the progress counts as received never runs ahead of the limit, not
// even in the first moments of a resumed transfer, when every connection
// already holds a chunk: the rate shown after a resume stays under it.
TEST_F(NginxDownloadTest, CountedBytesNeverRunAheadOfTheLimit) {
  std::vector<std::string> hashes, names;
  for (unsigned i = 0; i < 4; ++i) {
    hashes.push_back(publish(object_bytes(60000, 400 + i)));
    names.push_back("paced/" + std::to_string(i));
  }
  // One object resumes from a part an earlier run kept.
  write_file(part(hashes[0]), object_bytes(60000, 400).substr(0, 30000));
  write_file(sidecar(hashes[0]), part_meta_json({url_of(hashes[0]), std::nullopt, 60000}));
  std::vector<DownloadJob> jobs;
  for (std::size_t i = 0; i < hashes.size(); ++i) jobs.push_back({names[i], hashes[i], 60000});

  constexpr std::uint64_t kBytesPerSecond = 65536;
  const auto start = std::chrono::steady_clock::now();
  // The limiter gets the same start time that the watcher measures from, so both sides of the
  // comparison have one origin.
  RateLimiter limiter(kBytesPerSecond, start);
  std::atomic<bool> finished = false;
  // Written only by the watcher and read after join(), so it needs no atomic. It starts at the
  // lowest value so that the first sample replaces it.
  std::int64_t most_ahead = std::numeric_limits<std::int64_t>::min();
  std::thread watch([&] {
    while (!finished) {
      // The counters are read before the clock. A pause between the two readings can then only
      // raise `allowed`, and never makes the download look ahead when it was not. The resumed
      // 30,000 bytes are subtracted because they came from disk.
      const auto received =
          static_cast<std::int64_t>(progress_->bytes_done.load() - progress_->resumed_bytes.load());
      const auto elapsed = std::chrono::steady_clock::now() - start;
      const auto allowed = static_cast<std::int64_t>(
          std::chrono::duration<double>(elapsed).count() * kBytesPerSecond);
      most_ahead = std::max(most_ahead, received - allowed);
      std::this_thread::yield();
    }
  });
  // The host has to send 210,000 bytes, which takes about 3.2 s at this limit and gives the
  // watcher time for many samples.
  auto done = run_downloads(zav_testkit::open_root_or_fail(work_.path()), *ctx_,
                            work_ / "staging" / "b", jobs, &limiter, 4);
  // The watcher is stopped and joined before the first assertion, because destroying a std::thread
  // that is still joinable ends the whole process.
  finished = true;
  watch.join();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(progress_->resumed_bytes.load(), 30000u);
  EXPECT_LE(most_ahead, 0) << "bytes counted ahead of the limit";
}

// ---- the interruption point ------------------------------------------------

TEST_F(NginxDownloadTest, DownloadPartialStopsOnExactByteCounts) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must not start its own peers
  const std::string big = object_bytes(5000000, 14);
  const std::string h_big = publish(big);
  const std::string h_small = publish(object_bytes(5000, 15));
  const std::string almost = object_bytes(2097151, 16);
  const std::string h_almost = publish(almost);
  // A large object stops at 1,048,576 bytes in its part, or one byte after its resume point when
  // that already lies beyond. Any object stops when the run total reaches 33,554,432: 33,553,432
  // counted before plus 1000 leaves a part of 1000. An object of 2,097,151 bytes, one short of 2
  // MiB, completes.
  struct Case {
    const char* name;
    std::string hash;
    std::uint64_t size;
    std::uint64_t part_before;
    std::uint64_t run_before;
    std::uint64_t part_after;  // 0: the object completes
  } cases[] = {
      {"fresh large object", h_big, big.size(), 0, 0, 1048576},
      {"resumed past 1 MiB", h_big, big.size(), 1572864, 0, 1572865},
      {"run total reaches 32 MiB", h_small, 5000, 0, 32 * 1048576 - 1000, 1000},
      {"small object completes", h_almost, almost.size(), 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ctx_->download_dir);
    make_context(host_->base_url());  // a context keeps its part folders open
    fs::remove(dest_);
    if (c.part_before > 0) {
      // The only case that keeps bytes is about h_big, so they can be taken from `big`.
      write_file(part(c.hash), big.substr(0, c.part_before));
      write_file(sidecar(c.hash), part_meta_json({url_of(c.hash), std::nullopt, c.size}));
    }
    auto run = [&] {
      // Set inside the child, so the clean run that the parent makes afterwards is not
      // interrupted.
      const zav_testkit::ScopedEnv armed("ZAV_FAULT", "download-partial");
      // Brings the run total close to its mark without transferring 32 MiB. The change stays in
      // the child's copy of memory and does not reach the parent's context.
      ctx_->run_bytes = c.run_before;
      auto r = download(c.hash, c.size);
      // Turns the result into the exit code and skips all destructors; the child would otherwise
      // delete the temporary folders that the parent still needs.
      std::_Exit(r ? 0 : 1);
    };
    if (c.part_after == 0) {
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
      EXPECT_EQ(file_size_or_zero(dest_), c.size);
      continue;
    }
    // SIGKILL cannot be caught, so no cleanup runs and the files are just as they were at that
    // moment. The quoted text is matched against what the child wrote to stderr.
    EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGKILL), "fault download-partial");
    EXPECT_EQ(file_size_or_zero(part(c.hash)), c.part_after);
    EXPECT_TRUE(fs::exists(sidecar(c.hash)));
    EXPECT_FALSE(fs::exists(dest_));
    // A clean run afterwards resumes and completes.
    auto r = download(c.hash, c.size);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(file_size_or_zero(dest_), c.size);
  }
}

// ---- against the fault server ------------------------------------------------

class FaultDownloadTest : public DownloadFixture {
 protected:
  // One server serves the whole suite. Tests do not share paths on it, because SetUp() gives each
  // its own URL prefix.
  static void SetUpTestSuite() { server_ = std::make_unique<zav_testkit::FaultServer>(test_ca()); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    // With the test's name in the base URL, the same object bytes lead to different paths in
    // different tests, and the requests recorded for one cannot be mistaken for those of another.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    make_context(server_->base_url() + test + "/");
    fs::create_directories(work_ / "objects");
  }
  // An object of `size` bytes (varied by seed): its hash, with its bytes in a file for the server.
  std::string object(std::size_t size, unsigned seed) {
    // bytes_ and body_file_ describe the newest object only. script() takes its default body from
    // body_file_, so it has to run before the next object is made, unless the caller saves the
    // name.
    bytes_ = object_bytes(size, seed);
    const std::string h = sha256_hex(bytes_);
    body_file_ = (work_ / "objects" / h).string();
    write_file(body_file_, bytes_);
    return h;
  }
  std::string path_of(const std::string& h) const {
    // The base URL ends with a slash, and the - 1 keeps it as the first character of the path: a
    // base of 22 characters makes the path start at index 21.
    return url_of(h).substr(server_->base_url().size() - 1);
  }
  // Gives one object its list of answers, and each step without a body of its own gets the
  // object's file. Requests take the steps in order and the last step repeats, so a single 503
  // step answers all four attempts.
  void script(const std::string& h, json steps) {
    for (auto& s : steps) {
      if (!s.contains("body") && !s.contains("body_repeat") && !s.contains("body_file"))
        s["body_file"] = body_file_;
    }
    server_->set_script({{path_of(h), steps}});
  }
  // A new script does not clear the record, so a test that scripts the same path twice sees the
  // requests of both rounds.
  std::vector<zav_testkit::SeenRequest> seen(const std::string& h) const {
    return server_->requests(path_of(h));
  }

  static std::unique_ptr<zav_testkit::FaultServer> server_;
  std::string bytes_;
  std::string body_file_;
};
std::unique_ptr<zav_testkit::FaultServer> FaultDownloadTest::server_;

// Shows which answers end a download and which are tried again. 404, 301 and a Content-Encoding
// fail on the first answer; 5xx, 416, truncation and a 206 that was not asked for get four
// attempts. Wrong or excess bytes get one second chance. A mismatch does not use up an attempt:
// followed by 500, 502, 504 and a good answer, it makes five requests and still succeeds.
TEST_F(FaultDownloadTest, StatusRows) {
  struct Row {
    const char* name;
    json steps;
    std::optional<ErrorClass> error_class;  // none: success
    // Compared as a prefix of what follows the URL, so the ": " of the truncated row accepts
    // whatever text the transport gives.
    std::string message_after_url;
    std::size_t requests;
  } rows[] = {
      {"ok", json::array({json::object()}), std::nullopt, "", 1},
      {"404 fails at once", json::array({{{"status", 404}}}), ErrorClass::kNetwork,
       ": HTTP 404 Not Found", 1},
      {"301 is not followed", json::array({{{"status", 301}, {"headers", {{"Location", "/"}}}}}),
       ErrorClass::kNetwork, ": HTTP 301 Moved Permanently", 1},
      {"503 four times", json::array({{{"status", 503}}}), ErrorClass::kNetwork,
       ": HTTP 503 Service Unavailable (after 4 attempts)", 4},
      {"503 then ok", json::array({{{"status", 503}}, json::object()}), std::nullopt, "", 2},
      {"206 without Range", json::array({{{"status", 206}}}), ErrorClass::kNetwork,
       ": HTTP 206 Partial Content (after 4 attempts)", 4},
      {"416", json::array({{{"status", 416}}}), ErrorClass::kNetwork,
       ": HTTP 416; the host refuses every range of the object (after 4 attempts)", 4},
      {"gzip", json::array({{{"headers", {{"Content-Encoding", "gzip"}}}}}),
       ErrorClass::kVerification, ": Content-Encoding \"gzip\" rejected; no decompression exists",
       1},
      {"wrong bytes twice", json::array({{{"body_repeat", {97, 3000}}}}), ErrorClass::kVerification,
       ": hash mismatch; second mismatch for object ", 2},
      {"mismatch, three failures, then ok",
       json::array({{{"body_repeat", {97, 3000}}},
                    {{"status", 500}},
                    {{"status", 502}},
                    {{"status", 504}},
                    json::object()}),
       std::nullopt, "", 5},
      {"endless body", json::array({{{"body_repeat", {98, 1000}}, {"endless", true}}}),
       ErrorClass::kVerification, ": more than 3000 bytes; second mismatch for object ", 2},
      {"one byte too many", json::array({{{"body_repeat", {98, 3001}}}}), ErrorClass::kVerification,
       ": more than 3000 bytes; second mismatch for object ", 2},
      {"always truncated", json::array({{{"truncate_after", 500}, {"range", true}}}),
       ErrorClass::kNetwork, ": ", 4},
  };
  unsigned seed = 1000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new object for each row has a path without earlier requests, so seen() counts this row
    // alone.
    const std::string h = object(3000, ++seed);
    script(h, row.steps);
    // The rows share one context, so only the growth from here on belongs to this row.
    const std::uint64_t run_before = ctx_->run_bytes.load();
    auto r = download(h, 3000);
    if (!row.error_class) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(read_file(dest_), bytes_);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().error_class, *row.error_class) << r.error().message;
      EXPECT_TRUE(r.error().message.starts_with(url_of(h) + row.message_after_url))
          << r.error().message;
    }
    EXPECT_EQ(seen(h).size(), row.requests);
    // No crossing chunk was written or counted.
    EXPECT_LE(ctx_->run_bytes.load() - run_before, 3000u * row.requests);
    fs::remove(dest_);
  }
}

// A response followed by stray bytes breaks its kept-alive connection: the
// next request on it reads them ("Received HTTP/0.9"). That is a network
// failure like any other, and the retry gets a fresh connection.
TEST_F(FaultDownloadTest, AConnectionBrokenByThePreviousResponseIsRetried) {
  const std::string first = object(3000, 7);
  // Saved because the next object() call overwrites body_file_, while the script below needs both
  // files.
  const std::string first_file = body_file_;
  const std::string second = object(3000, 8);
  // The server creates this file after sending the stray bytes. Waiting for it keeps the second
  // download from starting while the connection still looks usable.
  const std::string stray_sent = body_file_ + ".stray-sent";
  server_->set_script({{path_of(first),
                        {{{"body_file", first_file},
                          {"after_body", {"XYZ not a status line\r\n", 100, stray_sent}}}}},
                       {path_of(second), {{{"body_file", body_file_}}}}});
  // This download succeeds, because the stray bytes come only after its complete body.
  ASSERT_TRUE(download(first, 3000));
  fs::remove(dest_);
  // On loopback the bytes are in this process's socket once the server has sent them.
  ASSERT_TRUE(zav_testkit::wait_for([&] { return fs::exists(stray_sent); }));
  auto r = download(second, 3000);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dest_), bytes_);
}

TEST_F(FaultDownloadTest, BackOffBetweenRetries) {
  const std::string h = object(3000, 1);
  script(h, json::array({{{"status", 500}}}));
  ASSERT_FALSE(download(h, 3000));
  auto s = seen(h);
  ASSERT_EQ(s.size(), 4u);
  // Seconds between the four requests, doubling from 20 ms. They are lower bounds only, since a
  // loaded machine may wait longer.
  const double waits[] = {0.020, 0.040, 0.080};
  for (int i = 0; i < 3; ++i) EXPECT_GE(s[i + 1].time - s[i].time, waits[i]) << i;
}

// Both answers are refused by their head, and neither may touch what an earlier run kept. The 200
// is the harder case: a usable 200 starts the part over, so its encoding has to be checked before
// the part is emptied.
TEST_F(FaultDownloadTest, FailuresLeaveThePartialFilesInPlace) {
  const std::string h = object(3000, 2);
  write_file(part(h), bytes_.substr(0, 1000));
  const std::string meta = part_meta_json({url_of(h), "\"v1\"", 3000});
  write_file(sidecar(h), meta);
  for (json step :
       {json{{"status", 404}}, json{{"status", 200}, {"headers", {{"Content-Encoding", "br"}}}}}) {
    script(h, json::array({step}));
    ASSERT_FALSE(download(h, 3000));
    EXPECT_EQ(read_file(part(h)), bytes_.substr(0, 1000));
    EXPECT_EQ(read_file(sidecar(h)), meta);
  }
  EXPECT_EQ(ctx_->run_bytes.load(), 0u);
}

// A host that answers 416 to every request without naming its object's
// length: the part goes and the download restarts from 0; once no range was
// asked, the refusal is the host's, and the error says so.
TEST_F(FaultDownloadTest, AHostRefusingEveryRangeIsNamedAsTheFault) {
  const std::string h = object(3000, 60);
  write_file(part(h), bytes_.substr(0, 1000));
  write_file(sidecar(h), part_meta_json({url_of(h), "\"v1\"", 3000}));
  script(h, json::array({{{"status", 416}, {"reason", "Range Not Satisfiable"}}}));
  auto r = download(h, 3000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_class, ErrorClass::kNetwork);
  EXPECT_EQ(
      r.error().message,
      url_of(h) + ": HTTP 416; the host refuses every range of the object (after 4 attempts)");
  const auto requests = seen(h);
  // The restart from 0 counts as one of the four attempts. The first request asks from 1000; its
  // 416 removes the part, and the other three ask for the whole object.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].range, "bytes=1000-");
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_FALSE(requests[i].range) << i;
  EXPECT_FALSE(fs::exists(part(h)));
  EXPECT_FALSE(fs::exists(sidecar(h)));
  EXPECT_FALSE(fs::exists(dest_));
}

// A host whose object is shorter than the release says is told apart from a
// broken connection: the host's own length decides at once, whatever the part held.
TEST_F(FaultDownloadTest, AHostObjectShorterThanTheReleaseFailsWithItsLength) {
  // part_bytes decides which answer gives away the host's 2000 bytes. With nothing kept it is the
  // length on the 200; with 2000 or 2500 kept, the range starts at or beyond the end and a 416
  // tells. Offsets run from 0 to 1999, so even bytes=2000- is out of range.
  struct Row {
    const char* name;
    json step;
    std::size_t part_bytes;  // already on disk
    std::size_t requests;
  } rows[] = {
      {"its length on the 200", {{"range", true}}, 0, 1},
      {"416 past its end", {{"range", true}}, 2000, 1},
      {"part longer than it", {{"range", true}}, 2500, 1},
      // No length on the 200: the body runs short, then the resume's 416 tells.
      {"no length on the 200", {{"range", true}, {"content_length", "none"}}, 0, 2},
  };
  unsigned seed = 70;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string h = object(3000, ++seed);
    // The host holds only the first 2000 of the release's 3000 bytes.
    write_file(body_file_, bytes_.substr(0, 2000));
    if (row.part_bytes > 0) write_file(part(h), object_bytes(row.part_bytes, seed));
    script(h, json::array({row.step}));
    auto r = download(h, 3000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_class, ErrorClass::kNetwork);
    EXPECT_EQ(r.error().message, url_of(h) +
                                     ": the host's object is 2000 bytes, shorter than the 3000 "
                                     "bytes the release says; try again later");
    EXPECT_EQ(seen(h).size(), row.requests);
    EXPECT_FALSE(fs::exists(dest_));
  }
}

// The first answer breaks off after 600 of 1000 bytes. The retry asks for the rest under the ETag
// of that first answer, which the sidecar recorded.
TEST_F(FaultDownloadTest, TruncationIsResumedAtTheRightOffset) {
  const std::string h = object(1000, 3);
  script(h, json::array({{{"truncate_after", 600}, {"headers", {{"ETag", "\"v1\""}}}},
                         {{"range", true}, {"headers", {{"ETag", "\"v1\""}}}}}));
  auto r = download(h, 1000);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dest_), bytes_);
  auto s = seen(h);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FALSE(s[0].range);
  EXPECT_EQ(s[1].range.value_or(""), "bytes=600-");
  EXPECT_EQ(s[1].if_range.value_or(""), "\"v1\"");
  // 600 and 400 received bytes make 1000, so nothing was transferred twice.
  EXPECT_EQ(ctx_->run_bytes.load(), 1000u);
  EXPECT_EQ(progress_->bytes_done.load(), 1000u);  // each byte on disk counted once
}

// The download folder is listed once, when first used, instead of a look for
// each object's part: a part that a failed download of this command left
// after that listing is still found and resumed by the next download of it.
TEST_F(FaultDownloadTest, APartLeftByAFailedDownloadIsResumedByTheNextOne) {
  const std::string h = object(1000, 90);
  // The first answer leaves 600 bytes in the part; the 503 then repeats until the attempts run
  // out.
  script(h, json::array(
                {{{"truncate_after", 600}, {"headers", {{"ETag", "\"v1\""}}}}, {{"status", 503}}}));
  ASSERT_FALSE(download(h, 1000));
  ASSERT_EQ(file_size_or_zero(part(h)), 600u);
  script(h, json::array({{{"range", true}, {"headers", {{"ETag", "\"v1\""}}}}}));
  auto r = download(h, 1000);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dest_), bytes_);
  const auto s = seen(h);
  // Four requests come from the failed download and one from the next, which resumes at once.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s.back().range.value_or(""), "bytes=600-");
  EXPECT_EQ(s.back().if_range.value_or(""), "\"v1\"");
}

TEST_F(FaultDownloadTest, ReadLimitFiresAndTheNextAttemptResumes) {
  // The argument refers to a string inside the old context. make_context() builds the new context
  // completely before the old one is released, so the reference stays valid for as long as it is
  // used.
  make_context(ctx_->base_url, short_limits());
  const std::string h = object(1000, 4);
  // The stall of 8 s has to outlast the read limit in short_limits(); otherwise the first request
  // would just end late and no second one would follow.
  script(h, json::array({{{"stall_after", 300}, {"stall_ms", 8000}}, {{"range", true}}}));
  auto r = download(h, 1000);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dest_), bytes_);
  auto s = seen(h);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].range.value_or(""), "bytes=300-");
}

TEST_F(FaultDownloadTest, WrongContentRangeRestartsFromZero) {
  unsigned seed = 50;
  // The only value that fits is "bytes 1000-3999/4000". The cases have an unknown total, a total
  // of 4001, a capital B, and no header at all.
  for (std::optional<std::string> range :
       {std::optional<std::string>("bytes 1000-3999/*"),
        std::optional<std::string>("bytes 1000-3999/4001"),
        std::optional<std::string>("Bytes 1000-3999/4000"), std::optional<std::string>()}) {
    SCOPED_TRACE(range.value_or("missing"));
    const std::string h = object(4000, ++seed);
    // progress_ adds up over the cases, so each one compares the difference.
    const std::uint64_t done_before = progress_->bytes_done.load();
    write_file(part(h), bytes_.substr(0, 1000));
    write_file(sidecar(h), part_meta_json({url_of(h), std::nullopt, 4000}));
    // The one-byte body must not reach the part, so the answer has to be refused by its head.
    json first = {{"status", 206}, {"reason", "Partial Content"}, {"body", "x"}};
    if (range) first["headers"] = json::array({{"Content-Range", *range}});
    script(h, json::array({first, json::object()}));
    auto r = download(h, 4000);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(dest_), bytes_);
    auto s = seen(h);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].range.value_or(""), "bytes=1000-");
    EXPECT_FALSE(s[1].range);  // both files were removed: a plain GET from 0
    EXPECT_EQ(progress_->bytes_done.load() - done_before, 4000u)
        << "the refused prefix is not counted";
    // The restart waits as long as a first retry does, so a host that keeps sending wrong ranges
    // is not asked in a tight loop.
    EXPECT_GE(s[1].time - s[0].time, 0.020);
    fs::remove(dest_);
  }
}

TEST_F(FaultDownloadTest, ContentRangeMessageShowsWhatCame) {
  const std::string h = object(4000, 20);
  write_file(part(h), bytes_.substr(0, 1000));
  script(h, json::array({{{"status", 206},
                          {"body", "x"},
                          {"headers", {{"Content-Range", "bytes \"1000\"-3999/*"}}}}}));
  auto r = download(h, 4000);
  ASSERT_FALSE(r);
  // After the first attempt the part is gone, so later attempts send no Range and get 206 without
  // one.
  EXPECT_EQ(r.error().message, url_of(h) + ": HTTP 206 Partial Content (after 4 attempts)");
  // The first download removed the part, so it is planted again. The wrong range is now followed
  // by 503s, and the error reports the last attempt, not the refused range of the first.
  write_file(part(h), bytes_.substr(0, 1000));
  script(h, json::array({{{"status", 206},
                          {"body", "x"},
                          {"headers", {{"Content-Range", "bytes \"1000\"-3999/*"}}}},
                         {{"status", 503}}}));
  r = download(h, 4000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, url_of(h) + ": HTTP 503 Service Unavailable (after 4 attempts)");
}

// Without anything kept before, a refused encoding leaves no part and no sidecar, so both files
// are created only after the head has been accepted.
TEST_F(FaultDownloadTest, GzipOn200WritesNothing) {
  const std::string h = object(3000, 6);
  script(h, json::array({{{"headers", {{"Content-Encoding", "gzip"}}}}}));
  auto r = download(h, 3000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_class, ErrorClass::kVerification);
  EXPECT_FALSE(fs::exists(part(h)));
  EXPECT_FALSE(fs::exists(sidecar(h)));
}

TEST_F(FaultDownloadTest, SidecarRecordsTheETagOfTheAnswerThatStartedThePart) {
  const std::string h = object(3000, 7);
  script(h, json::array({{{"truncate_after", 10}, {"headers", {{"ETag", "\"abc\""}}}}}));
  ASSERT_FALSE(download(h, 3000));
  // The text is spelled out instead of being made with part_meta_json(), so a change of key order,
  // escaping or line end in the stored format fails here.
  EXPECT_EQ(read_file(sidecar(h)),
            R"({"url":")" + url_of(h) + R"(","etag":"\"abc\"","size":3000})");
  // This step does not offer ranges, so each retry gets a 200 that starts the part over: after
  // four attempts it holds 10 bytes, not 40.
  EXPECT_EQ(fs::file_size(part(h)), 10u);
}

}  // namespace
}  // namespace zav_launcher::net_test
