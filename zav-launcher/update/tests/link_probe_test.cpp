/*
 * Checks hard_links_supported against folders where something already sits at one or both of the
 * names .zav-link-probe and .zav-link-probe-2. Empty leftovers must be cleared and the answer be
 * true; entries of other kinds must survive and the answer be false. Both tests go through
 * probe(), then look at the folder itself, so a right answer with a stray or missing entry still
 * fails.
 */
#include "zav-launcher/update/link_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using zav_testkit::read_text;
using zav_testkit::write_text;

bool probe(const fs::path& folder) {
  return hard_links_supported(zav_launcher_platform::Folder::open(folder).value());
}

// Whatever a killed probe left goes; the folder is empty again after each.
TEST(LinkProbeTest, ProbesAndLeavesNoProbeOfItsOwn) {
  zav_testkit::TempDir dir;
  const fs::path folder = dir / "downloads";
  const std::function<void()> leftovers[] = {
      [] {},
      [&] { write_text((folder / ".zav-link-probe").string(), ""); },
      [&] { write_text((folder / ".zav-link-probe-2").string(), ""); },
      [&] {
        write_text((folder / ".zav-link-probe").string(), "");
        // Both names now share one inode with a link count of 2. This overload throws on failure,
        // so the temporary directory must lie on a filesystem that has hard links.
        fs::create_hard_link(folder / ".zav-link-probe", folder / ".zav-link-probe-2");
      },
  };
  for (const auto& leave : leftovers) {
    fs::create_directories(folder);
    leave();
    EXPECT_TRUE(probe(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove_all(folder);
  }
}

// Anything at the probe's names that a probe could not have left is not the
// launcher's: it stays as it is, and files are copied instead.
TEST(LinkProbeTest, WhatAProbeCouldNotHaveLeftStays) {
  // Only root may chown a file to another user; the skip covers the other shapes too.
  if (::geteuid() != 0) GTEST_SKIP() << "gives a file to another user";
  struct Shape {
    std::string name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
  };
  const Shape shapes[] = {
      {"a folder with files",
       [](const fs::path& at, const fs::path&) {
         fs::create_directories(at / "inside");
         write_text((at / "notes.txt").string(), "mine");
       }},
      {"a file with content",
       [](const fs::path& at, const fs::path&) { write_text(at.string(), "mine"); }},
      {"another user's file",
       [](const fs::path& at, const fs::path&) {
         // Empty like a real leftover, so only the owner tells it apart.
         write_text(at.string(), "");
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       }},
      {"a second name of a file outside",
       [](const fs::path& at, const fs::path& outside) { fs::create_hard_link(outside, at); }},
      {"a link",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
  };
  for (const Shape& shape : shapes) {
    for (const char* name : {".zav-link-probe", ".zav-link-probe-2"}) {
      SCOPED_TRACE(shape.name + " at " + name);
      zav_testkit::TempDir dir;
      const fs::path folder = dir / "downloads";
      const fs::path outside = dir / "outside.txt";
      fs::create_directories(folder);
      // Empty, so a hard link to it cannot be told from a leftover by its size.
      write_text(outside.string(), "");
      // An ASSERT inside a plant returns from that lambda only; this wrapper carries the failure
      // out and ends the test.
      ASSERT_NO_FATAL_FAILURE(shape.plant(folder / name, outside));
      // symlink_status does not follow links, so a planted link is compared as a link and not as
      // the file it leads to.
      const auto before = fs::symlink_status(folder / name);
      EXPECT_FALSE(probe(folder));
      ASSERT_TRUE(fs::exists(fs::symlink_status(folder / name)));
      EXPECT_EQ(fs::symlink_status(folder / name).type(), before.type());
      EXPECT_EQ(read_text(outside.string()), "");
      if (fs::is_directory(fs::symlink_status(folder / name))) {
        EXPECT_EQ(read_text((folder / name / "notes.txt").string()), "mine");
        EXPECT_TRUE(fs::is_directory(folder / name / "inside"));
      } else if (shape.name == "a file with content") {
        EXPECT_EQ(read_text((folder / name).string()), "mine");
      }
      // The other name is never left behind.
      std::size_t entries = 0;
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
      // The one entry is the planted one; a leftover at the other name would make it 2.
      EXPECT_EQ(entries, 1u);
    }
  }
}

}  // namespace
}  // namespace zav_launcher
