/*
 * Checks that the 96 pixel PNG is picked out of an icon file, and that registering an identity
 * writes that image and a desktop entry naming it. The helpers build icon files in memory whose
 * PNG images are only the signature and a short text tag, so the tag tells which image came back.
 * The fixture points XDG_DATA_HOME into a temporary folder, where the entry is written and read
 * back.
 */
#include "zav-launcher-platform/notification_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher_platform {
namespace {

using Bytes = std::vector<std::byte>;

// The width is written as the height too. The data is stored as it is, so it can be a broken
// image.
struct IconImage {
  unsigned width;
  Bytes data;
};

// Low byte first, as icon files store their numbers: 0x0102 becomes 02 01.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(std::byte(v & 0xFF));
  b.push_back(std::byte(v >> 8 & 0xFF));
}
// Low half first, so 22 becomes the bytes 16 00 00 00 in hex.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// The eight signature bytes followed by the tag. It is no decodable image, so a search that tried
// to decode it would find nothing.
Bytes png_like(std::string_view tag) {
  Bytes b{std::byte(0x89), std::byte('P'),  std::byte('N'),  std::byte('G'),
          std::byte('\r'), std::byte('\n'), std::byte(0x1A), std::byte('\n')};
  for (char c : tag) b.push_back(std::byte(c));
  return b;
}

// An icon file with the images stored back to back after the directory.
Bytes make_ico(const std::vector<IconImage>& images) {
  Bytes b;
  // The header is a zero, the type (1 for an icon) and the number of entries.
  put16(b, 0);
  put16(b, 1);
  put16(b, static_cast<std::uint32_t>(images.size()));
  // The first image starts after the 6-byte header and the 16-byte entries: at 22 for one image,
  // at 54 for three.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const IconImage& image : images) {
    // Width and height have one byte each, and a width of 256 wraps to 0, which is how the format
    // writes 256.
    b.push_back(std::byte(image.width & 0xFF));
    b.push_back(std::byte(image.width & 0xFF));
    // Colour count, reserved byte, planes and bit depth stay zero. They bring the entry to 16
    // bytes together with the two sizes before and the two numbers after.
    b.insert(b.end(), 6, std::byte{0});
    put32(b, static_cast<std::uint32_t>(image.data.size()));
    put32(b, offset);
    offset += static_cast<std::uint32_t>(image.data.size());
  }
  // The images must follow in the order of their entries, or the offsets above would point at the
  // wrong data.
  for (const IconImage& image : images) b.insert(b.end(), image.data.begin(), image.data.end());
  return b;
}

// Returns the tag behind the 8-byte signature of the image found, or "none".
std::string found(const Bytes& ico) {
  const auto image = find_icon_png(ico, 96);
  if (!image) return "none";
  return {reinterpret_cast<const char*>(image->data()) + 8, image->size() - 8};
}

TEST(FindIconPngTest, SyntheticFiles) {
  EXPECT_EQ(found(make_ico({{16, png_like("16")}, {96, png_like("96")}, {128, png_like("128")}})),
            "96");
  // No other width stands in for a missing 96.
  EXPECT_EQ(found(make_ico({{16, png_like("16")}, {32, png_like("32")}})), "none");
  Bytes bmp(40, std::byte{0x28});
  EXPECT_EQ(found(make_ico({{96, bmp}})), "none");
  // A bitmap entry first, then a PNG one of the same width: the PNG is taken.
  EXPECT_EQ(found(make_ico({{96, bmp}, {96, png_like("second")}})), "second");
  const Bytes signature = png_like("");
  EXPECT_EQ(found(make_ico({{96, Bytes(signature.begin(), signature.begin() + 7)}})),
            "none");  // shorter than the signature

  Bytes cut = make_ico({{96, png_like("96")}});
  cut.pop_back();  // the image runs past the end of the file
  EXPECT_EQ(found(cut), "none");

  Bytes far = make_ico({{96, png_like("96")}});
  // The offset field is bytes 12 to 15 of the entry. Setting its lowest and highest byte turns 22
  // into 0xFF0000FF, far beyond the file.
  far[6 + 12] = std::byte{0xFF};  // offset out of range
  far[6 + 15] = std::byte{0xFF};
  EXPECT_EQ(found(far), "none");

  Bytes cursor = make_ico({{96, png_like("96")}});
  cursor[2] = std::byte{2};  // a cursor file, not an icon
  EXPECT_EQ(found(cursor), "none");
  // Five bytes are less than the header alone.
  EXPECT_EQ(found(Bytes(5)), "none");

  Bytes short_directory = make_ico({{96, png_like("96")}});
  // Nine entries would need 150 bytes and the file has 32, yet the first entry is whole and is
  // still found.
  short_directory[4] = std::byte{9};  // claims more entries than the file holds
  EXPECT_EQ(found(short_directory), "96");
}

class NotificationIdentityTest : public ::testing::Test {
 protected:
  std::string entry_text() const {
    // A missing entry file reads as empty text.
    std::ifstream in(dir_.path() / "share/applications/Tarvenholt.Launcher.desktop");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Must be declared before data_home_, whose initializer uses its path.
  zav_testkit::TempDir dir_;
  zav_testkit::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_.path() / "share").string()};
};

TEST_F(NotificationIdentityTest, WritesTheIconOnceAndNamesIt) {
  const auto folder = dir_.path() / "data" / "Brindlemoor";
  const Bytes ico = make_ico({{32, png_like("32")}, {96, png_like("ninety-six")}});
  // The folder does not exist yet, so the call has to create it along with its parent.
  ASSERT_TRUE(register_notification_identity(folder, ico));
  const auto icon = folder / "launcher-notify.png";
  EXPECT_EQ(found(ico), "ninety-six");
  std::ifstream in(icon, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.substr(8), "ninety-six");
  EXPECT_NE(entry_text().find("Name=Tarvenholt Launcher\n"), std::string::npos);
  EXPECT_NE(entry_text().find("Icon=" + icon.string() + "\n"), std::string::npos);
  // The class the launcher window carries, so the desktop ties the window to it.
  EXPECT_NE(entry_text().find("StartupWMClass=TarvenholtLauncherWindow\n"), std::string::npos);

  struct stat before {};
  ASSERT_EQ(stat(icon.c_str(), &before), 0);
  // With the entry gone, finding it again proves that the second call writes it even though the
  // icon has not changed.
  std::filesystem::remove(dir_.path() / "share/applications/Tarvenholt.Launcher.desktop");
  ASSERT_TRUE(register_notification_identity(folder, ico));
  struct stat after {};
  ASSERT_EQ(stat(icon.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);                    // identical: not rewritten
  EXPECT_NE(entry_text().find("Icon="), std::string::npos);  // but named again

  const Bytes changed = make_ico({{96, png_like("other")}});
  ASSERT_TRUE(register_notification_identity(folder, changed));
  std::ifstream again(icon, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}).substr(8), "other");
}

TEST_F(NotificationIdentityTest, WithoutA96PixelPngOnlyTheNameIsWritten) {
  const auto folder = dir_.path() / "data";
  ASSERT_TRUE(register_notification_identity(folder, make_ico({{48, png_like("48")}})));
  // This has to hold for the next check to mean anything, as an absent entry would have no icon
  // line either.
  EXPECT_NE(entry_text().find("Name=Tarvenholt Launcher\n"), std::string::npos);
  EXPECT_EQ(entry_text().find("Icon="), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder / "launcher-notify.png"));
}

TEST_F(NotificationIdentityTest, AnUnwritableIconFolderIsTheError) {
  const auto blocker = dir_.path() / "file";
  // A regular file in the place of a parent folder makes the creation fail for any user, which
  // permission bits would not do for root.
  std::ofstream(blocker) << "x";
  const auto result =
      register_notification_identity(blocker / "sub", make_ico({{96, png_like("96")}}));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("(os error "), std::string::npos);
}

}  // namespace
}  // namespace zav_launcher_platform
