/*
 * Checks how the launcher tells its own entries in a root folder from the player's, and what it
 * does with each kind. The tests plant files in temporary folders, run one function on them, then
 * compare its answer or what is left on disk. sweep_leftovers deletes, while has_foreign_entries,
 * is_launcher_file and folder_shape are tested for their verdicts. Two smaller groups cover
 * comparing files by content and the free-space check. The disk-full case needs a fault point set
 * in the environment, so it runs in a child process whose output and exit status the parent test
 * reads.
 */
#include "zav-launcher/state/housekeeping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/child_role.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher/state/state_document.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using zav_testkit::TempDir;
using zav_testkit::write_text;

// Creates missing parent folders, so a nested path can be planted in one call. The default text
// makes the file non-empty, so a write probe, which must be empty, has to pass "" explicitly.
void touch(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  write_text(path.string(), text);
}

TEST(SweepLeftoversTest, RemovesOnlyTemporaryStateAndCacheEntries) {
  TempDir root("zav-root");
  const fs::path r = root.path();
  touch(r / "state.json.tmp");
  // The whole .tmp-r5 folder goes with its manifest, while the finished copy in meta/r5 stays.
  touch(r / "meta/.tmp-r5/manifest.json");
  touch(r / "meta/_channel.json.tmp");
  touch(r / "meta/_channel.json.minisig.tmp");
  touch(r / "meta/r5/manifest.json");
  touch(r / "meta/.tmp");  // four characters: not a leftover
  touch(r / "meta/_channel.json");
  // Unfinished work in staging and downloads is not swept, not even the .part files.
  touch(r / "staging/r6/a.bin");
  touch(r / "downloads/ab.part");
  touch(r / "downloads/ab.part.json");
  touch(r / "state.json");
  // A killed start's write probes (empty files) go; names that only look
  // like one, a folder of that name, and a file of that name holding the
  // player's text or having a second name, are the player's.
  touch(r / "logs/.write-check-4242", "");
  touch(r / "userdata/.write-check-17", "");
  // These names fail on the part after the last dash, which must be a process id: it is missing
  // here, ends in a letter next, and in 99999999999 exceeds the 32-bit limit. They also hold "x";
  // LauncherFileTest checks the name rule without any content.
  touch(r / "logs/.write-check-");
  touch(r / "logs/.write-check-12a");
  touch(r / "userdata/.write-check-99999999999");
  touch(r / "userdata/.write-check-7/save.dat");
  touch(r / "userdata/.write-check-123", "the player's text");
  touch(r / "userdata/kept.txt", "");
  // kept.txt is empty, so this entry has both the name and the size of a real probe. Its link
  // count of 2 is what sets it apart.
  fs::create_hard_link(r / "userdata/kept.txt", r / "logs/.write-check-42");
  fs::create_symlink(r / "userdata/kept.txt", r / "logs/.write-check-43");

  sweep_leftovers(zav_testkit::open_root_or_fail(r));
  EXPECT_FALSE(fs::exists(r / "state.json.tmp"));
  EXPECT_FALSE(fs::exists(r / "meta/.tmp-r5"));
  EXPECT_FALSE(fs::exists(r / "meta/_channel.json.tmp"));
  EXPECT_FALSE(fs::exists(r / "meta/_channel.json.minisig.tmp"));
  EXPECT_FALSE(fs::exists(r / "logs/.write-check-4242"));
  EXPECT_FALSE(fs::exists(r / "userdata/.write-check-17"));
  for (const char* kept :
       {"meta/r5/manifest.json", "meta/.tmp", "meta/_channel.json", "staging/r6/a.bin",
        "downloads/ab.part", "downloads/ab.part.json", "state.json", "logs/.write-check-",
        "logs/.write-check-12a", "userdata/.write-check-99999999999",
        "userdata/.write-check-7/save.dat", "userdata/.write-check-123", "logs/.write-check-42"}) {
    EXPECT_TRUE(fs::exists(r / kept)) << kept;
  }
  // exists would follow the link and answer for kept.txt, so the link itself is checked.
  EXPECT_TRUE(fs::is_symlink(r / "logs/.write-check-43"));
  fs::create_directory(r / "bare");
  sweep_leftovers(zav_testkit::open_root_or_fail(r / "bare"));  // nothing to sweep is no failure
}

// The cached channel pointer as a pipe is only a broken copy: it goes, and
// so the update's state load and cache write find nothing in their way.
TEST(SweepLeftoversTest, DropsAChannelCacheThatIsNoFile) {
  TempDir root("zav-root");
  const fs::path r = root.path();
  fs::create_directories(r / "meta");
  // A plain open of a FIFO for reading waits for a writer, so code that read this cache as a file
  // could hang.
  ASSERT_EQ(::mkfifo((r / "meta/_channel.json").c_str(), 0644), 0);
  touch(r / "meta/_channel.json.minisig");
  sweep_leftovers(zav_testkit::open_root_or_fail(r));
  EXPECT_FALSE(fs::exists(fs::symlink_status(r / "meta/_channel.json")));
  // Only the broken pointer goes; its signature is a regular file and stays, even though it now
  // has nothing to sign.
  EXPECT_TRUE(fs::is_regular_file(r / "meta/_channel.json.minisig"));
}

TEST(SweepLeftoversTest, StopsAtALinkInTheRoot) {
  TempDir root("zav-root");
  TempDir elsewhere("zav-else");
  // The name matches what the sweep deletes from meta, so following the link planted below would
  // remove this folder outside the root.
  touch(elsewhere.path() / ".tmp-r5/keep");
  touch(root.path() / "state.json.tmp");
  fs::create_directory_symlink(elsewhere.path(), root.path() / "meta");
  sweep_leftovers(zav_testkit::open_root_or_fail(root.path()));
  EXPECT_TRUE(fs::exists(elsewhere.path() / ".tmp-r5/keep"));
  // The sweep does not merely skip the linked folder: state.json.tmp, which it removes from an
  // ordinary root, stays as well.
  EXPECT_TRUE(fs::exists(root.path() / "state.json.tmp"));
}

TEST(ForeignEntriesTest, LauncherLeftoversAreNotForeign) {
  TempDir dir("zav-root");
  const fs::path d = dir.path();
  fs::create_directories(d / "logs");
  touch(d / "launcher.lock", "");
  // An empty versions folder is accepted; the same folder with a release in it is foreign further
  // down.
  fs::create_directories(d / "versions");
  EXPECT_EQ(has_foreign_entries(zav_testkit::open_root_or_fail(d)), false);

  for (const char* name : {"trust", "userdata", "meta", "staging", "downloads"}) {
    fs::create_directories(d / name);
  }
  touch(d / "state.json.tmp");
  touch(d / "trust/minisign.pub.tmp");
  touch(d / "logs/.write-check-77", "");
  EXPECT_EQ(has_foreign_entries(zav_testkit::open_root_or_fail(d)), false);

  // From here each foreign entry is removed before the next is planted, so every true answer comes
  // from the newest one alone.
  touch(d / "versions/r1/a.bin");
  EXPECT_EQ(has_foreign_entries(zav_testkit::open_root_or_fail(d)), true);
  fs::remove_all(d / "versions/r1");
  // The finished state.json counts as foreign, although its .tmp form was accepted above.
  touch(d / "state.json");
  EXPECT_EQ(has_foreign_entries(zav_testkit::open_root_or_fail(d)), true);
  fs::remove(d / "state.json");
  // This file stands beside the logs folder, so the file system under the test must tell the two
  // names apart as well.
  touch(d / "Logs");  // names compare case-sensitively
  EXPECT_EQ(has_foreign_entries(zav_testkit::open_root_or_fail(d)), true);
  fs::remove(d / "Logs");
  touch(d / "save.dat");
  EXPECT_EQ(has_foreign_entries(zav_testkit::open_root_or_fail(d)), true);

  // A known name is not enough, because the entry at the path is judged too.
  EXPECT_FALSE(is_root_entry_name("meta", d / "not-there"));  // cannot be listed
}

TEST(LauncherFileTest, OnlyTheNamesTheLauncherWritesInLogsAndTrust) {
  struct Case {
    std::string_view folder;
    std::string_view name;
    bool launchers;
  };
  // The number in a probe's name must fit 32 bits: 4294967295 is the largest accepted and one more
  // is refused. A sign or trailing text is refused too, and so is phases-.log, with nothing
  // between dash and dot. The folder matters as well: a probe name is the launcher's in logs but
  // not in trust.
  const Case cases[] = {
      {"logs", "launcher.log", true},
      {"logs", "phases-r1.log", true},
      {"logs", "phases-.log", false},
      {"logs", ".write-check-4242", true},
      {"logs", ".write-check-4294967295", true},
      {"logs", ".write-check-4294967296", false},  // no process id
      {"logs", ".write-check-", false},
      {"logs", ".write-check-+1", false},
      {"logs", ".write-check-1.log", false},
      {"logs", "server.log", false},
      {"trust", "minisign.pub", true},
      {"trust", "minisign.pub.tmp", true},
      {"trust", ".write-check-1", false},
      {"trust", "minisign.key", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_launcher_file(c.folder, c.name), c.launchers) << c.folder << "/" << c.name;
  }
}

// A folder holding more than a new root may is the launcher's only by a mark
// of its own, never by names: everyday folder names prove nothing, and a
// minisign key in trust/ marks it only when it is the key install is given.
TEST(FolderShapeTest, OnlyTheLaunchersOwnMarksMakeAFolderItsRoot) {
  constexpr std::string_view kMarkKeyLine =
      "RWSAIFtuIcqhvGtjiCmWtYwgDB/zS5pEtGlZVzhzsJxqp170CAavZBJ5";
  constexpr std::string_view kOtherKeyLine =
      "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
  // Only the "a state document" row uses this, through canonical_json, to get a state.json that is
  // recognised by its content.
  State state;
  state.channel = "live";
  state.base_url = "https://cdn.example/";
  state.public_key = std::string(kMarkKeyLine);
  state.registry_key = "Software\\Tarvenholt";
  // files maps a path below the root to its bytes; an empty map leaves a bare folder. An
  // install_key of nullopt stands for a command other than install, which has no key to compare.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    FolderShape shape;
    std::optional<std::string_view> install_key = std::nullopt;
  };
  // A public key file as minisign writes it: a comment line, then the key line.
  const std::string key =
      "untrusted comment: minisign public key\n" + std::string(kMarkKeyLine) + "\n";
  // Several rows differ in one thing only. A release beside the key file is kOtherFiles without an
  // install key, but kLostState when install is given that same key. A log counts through a line
  // with a leading time and the install or reset text: "another log" has the time and the text on
  // separate lines and proves nothing, while "the install's line" is found on the second line. A
  // state.json needs valid content or, as in the last row, the matching key beside it.
  const Case cases[] = {
      {"nothing", {}, FolderShape::kNew},
      {"leftovers of a root",
       {{"logs/launcher.log", "x"}, {"logs/phases-r1.log", "x"}, {"userdata/save.dat", "1"}},
       FolderShape::kNew},
      {"a log of the player's", {{"logs/app.log", "x"}}, FolderShape::kOtherFiles},
      {"a key pair of the player's",
       {{"trust/minisign.pub", key}, {"trust/minisign.key", "secret"}},
       FolderShape::kOtherFiles,
       kOtherKeyLine},
      {"a key install is not given, to another command",
       {{"trust/minisign.pub", key}},
       FolderShape::kNew},
      {"a key install is not given",
       {{"trust/minisign.pub", key}},
       FolderShape::kOtherFiles,
       kOtherKeyLine},
      {"a key install is not given, in a root its log claims",
       {{"trust/minisign.pub", key},
        {"logs/launcher.log", "1765000001 installed channel c1 from x\n"}},
       FolderShape::kNew,
       kOtherKeyLine},
      {"root names only",
       {{"versions/r1/a.bin", "x"}, {"logs/app.log", "x"}},
       FolderShape::kOtherFiles},
      {"no key",
       {{"versions/r1/a.bin", "x"}, {"trust/minisign.pub", "my notes"}},
       FolderShape::kOtherFiles},
      {"another log",
       {{"versions/r1/a.bin", "x"},
        {"logs/launcher.log", "started\n1765000000 started\ninstalled channel c1 from x\n"}},
       FolderShape::kOtherFiles},
      {"another state.json",
       {{"state.json", "{\"format\":2}"}, {"trust/minisign.pub", "k"}},
       FolderShape::kOtherFiles},
      {"the key, to another command",
       {{"versions/r1/a.bin", "x"}, {"trust/minisign.pub", key}},
       FolderShape::kOtherFiles},
      {"the key install is given",
       {{"versions/r1/a.bin", "x"}, {"trust/minisign.pub", key}},
       FolderShape::kLostState,
       kMarkKeyLine},
      {"the install's line",
       {{"versions/r1/a.bin", "x"},
        {"logs/launcher.log", "1765000000 started\n1765000001 installed channel c1 from x\n"}},
       FolderShape::kLostState},
      {"the reset's line",
       {{"notes.txt", "x"},
        {"logs/launcher.log", "1765000000 install --reset: removed everything except userdata/\n"}},
       FolderShape::kLostState},
      {"a state document", {{"state.json", canonical_json(state)}}, FolderShape::kInstallation},
      {"a state.json beside the key install is given",
       {{"state.json", "{}"}, {"trust/minisign.pub", key}},
       FolderShape::kInstallation,
       kMarkKeyLine},
  };
  // Every row gets a fresh folder, so no mark carries over from an earlier one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zav-shape");
    for (const auto& [name, bytes] : c.files) touch(dir.path() / name, bytes);
    EXPECT_EQ(folder_shape(zav_testkit::open_root_or_fail(dir.path()), c.install_key), c.shape);
  }
}

TEST(SameFileContentTest, ComparesContentsNotNames) {
  TempDir dir("zav-files");
  touch(dir.path() / "a.pem", "CERT");
  touch(dir.path() / "b.pem", "CERT");
  touch(dir.path() / "c.pem", "OTHER");
  const auto p = [&](const char* name) { return std::optional<fs::path>(dir.path() / name); };
  // Two absent paths count as equal, but an absent path never equals a given one.
  EXPECT_TRUE(same_file_content(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_file_content(std::nullopt, p("a.pem")));
  EXPECT_FALSE(same_file_content(p("a.pem"), std::nullopt));
  EXPECT_TRUE(same_file_content(p("a.pem"), p("b.pem")));
  EXPECT_FALSE(same_file_content(p("a.pem"), p("c.pem")));
  EXPECT_FALSE(same_file_content(p("a.pem"), p("missing.pem")));
  // A file that cannot be read equals nothing, not even itself, so a shortcut for identical paths
  // would break this.
  EXPECT_FALSE(same_file_content(p("missing.pem"), p("missing.pem")));
}

TEST(CheckDiskSpaceTest, HeadroomAndSaturation) {
  TempDir dir("zav-root");
  // Writing nothing still needs the headroom, so the temporary folder's disk must have 268435456
  // bytes (256 MiB) free for this to pass.
  EXPECT_TRUE(check_disk_space(zav_testkit::open_root_or_fail(dir.path()), 0));
  // Added in 64 bits, UINT64_MAX + 268435456 would wrap round to 268435455, which nearly every
  // disk could satisfy. The refusal shows that the sum does not wrap.
  auto refused = check_disk_space(zav_testkit::open_root_or_fail(dir.path()), UINT64_MAX);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_class, ErrorClass::kLowDisk);
  // The message starts with the free space, which varies by machine, so only its end is compared.
  EXPECT_TRUE(refused.error().message.ends_with(
      " bytes available, 18446744073709551615 bytes to write + 268435456 headroom needed"))
      << refused.error().message;
}

// The child: the free-space check under the "disk-full" fault point.
ZAV_CHILD_ROLE(CheckDiskSpaceChild, DiskFull) {
  auto refused =
      check_disk_space(zav_testkit::open_root_or_fail(std::getenv("ZAV_TEST_ROOT")), 104857600);
  ASSERT_FALSE(refused);
  // Joins the message and the exit code with "|", so the parent can match both in one search; the
  // 6 it expects is the code for low disk.
  std::printf("%s|%d\n", refused.error().message.c_str(),
              error_class_exit_code(refused.error().error_class));
}

TEST(CheckDiskSpaceTest, DiskFullFaultPointReportsNoSpaceAndGoesOn) {
  TempDir dir("zav-root");
  // The fault is named in the child's environment alone, so the other tests in this process keep
  // the real free-space figure.
  zav_testkit::SelfExec child("CheckDiskSpaceChild.DiskFull", "disk-full",
                              {{"ZAV_FAULT", "disk-full"}, {"ZAV_TEST_ROOT", dir.path().string()}});
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  // Status 0 means the child went on past the fault point and finished, instead of being ended by
  // it.
  EXPECT_EQ(WEXITSTATUS(status), 0) << child.out();
  EXPECT_NE(child.out().find("low disk: 0 bytes available, 104857600 bytes to write + 268435456 "
                             "headroom needed|6"),
            std::string::npos)
      << child.out();
  // The comparison is exact: the fault notice is printed once, and nothing else reaches stderr.
  EXPECT_EQ(child.err(), "zav-launcher: fault disk-full\n");
}

}  // namespace
}  // namespace zav_launcher
