// The test-only LD_PRELOAD library that stands in for Windows sharing
// violations and volumes without hard links, seen through the file layer.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/child_role.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/preload.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/verified_copy.h"
#include "zav-release/object_store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

// Child side: in ZAV_TEST_DIR, links (or copies) a.bin to b.bin, then removes
// a.bin, and prints what each step gave.
ZAV_CHILD_ROLE(FsFaultsChild, Run) {
  const fs::path dir = std::getenv("ZAV_TEST_DIR");
  auto placed = link_or_copy_verified(zav_testkit::open_root_or_fail(dir), dir / "a.bin",
                                      dir / "b.bin", zav_release::sha256_hex("abc"), 3);
  std::printf("place=%s\n", !placed                                   ? "error"
                            : std::holds_alternative<Linked>(*placed) ? "linked"
                            : std::holds_alternative<Copied>(*placed) ? "copied"
                                                                      : "unusable");
  auto removed = remove_path(dir / "a.bin");
  std::printf("remove=%s\n", removed ? "ok" : removed.error().display().c_str());
  std::fflush(stdout);
}

struct Row {
  const char* name;
  std::map<std::string, std::string> env;  // the library's settings
  std::string expected;
};

TEST(FsFaultsTest, FailsOnlyWhatItIsTold) {
  const std::string busy = std::strerror(EBUSY) + std::string(" (os error 16)");
  const std::vector<Row> rows = {
      {"nothing asked", {}, "place=linked\nremove=ok\n"},
      {"links fail across volumes",
       {{"ZAV_PRELOAD_LINK_ERRNO", "18"}},
       "place=copied\nremove=ok\n"},
      {"the file is held",
       {{"ZAV_PRELOAD_UNLINK_EBUSY", "/a.bin"}},
       "place=linked\nremove=" + busy + "\n"},
      {"another file is held",
       {{"ZAV_PRELOAD_UNLINK_EBUSY", "/c.bin"}},
       "place=linked\nremove=ok\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zav_testkit::TempDir dir("zav-fs-faults");
    zav_testkit::write_text((dir.path() / "a.bin").string(), "abc");
    // Sealed, as only a sealed file is shared by a link.
    fs::permissions(dir.path() / "a.bin",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto env = zav_testkit::preload_environment("libfs_faults.so", row.env);
    env["ZAV_TEST_DIR"] = dir.path().string();
    zav_testkit::SelfExec child("FsFaultsChild.Run", "fs", env);
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.err();
    const std::string out = child.out();
    EXPECT_NE(out.find(row.expected), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace zav_launcher
