/*
 * Checks the helpers that turn bytes into hex and SHA-256 text, that build the storage path of an
 * object from its hash, and that look for the protected assets index in a manifest. The path
 * builder is also given texts that are no hashes, to fix that it neither validates nor fails.
 */
#include "zav-release/object_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zav_release {
namespace {

TEST(HexLower, WritesTwoLowercaseDigitsPerByte) {
  const std::vector<std::uint8_t> bytes{0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex_lower(bytes), "00abff");
  // The byte 0x80 is negative where char is signed, and must still come out as two digits.
  EXPECT_EQ(hex_lower(std::string_view("\x01\x7f\x80", 3)), "017f80");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Sha256Hex, MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  EXPECT_EQ(sha256_hex(million),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The explicit length keeps the zero byte and what follows it in the hashed text.
  EXPECT_EQ(sha256_hex(std::string_view("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
}

TEST(ObjectPath, SplitsOnTheFirstTwoCharacters) {
  const std::string hash = sha256_hex("abc");
  const std::string path = object_path(hash);
  // 15 characters for "objects/sha256/", 2 for the prefix, 1 slash and 64 for the hash make 82.
  EXPECT_EQ(path.size(), 82u);
  EXPECT_EQ(path, "objects/sha256/ba/" + hash);
  EXPECT_EQ(object_path("3f00"), "objects/sha256/3f/3f00");
}

TEST(ObjectPath, TakesOddTextsAsTheyAre) {
  EXPECT_EQ(object_path(""), "objects/sha256//");
  EXPECT_EQ(object_path("a"), "objects/sha256/a/a");
  EXPECT_EQ(object_path("AB"), "objects/sha256/AB/AB");
  // "€" is three bytes: two bytes would cut it, so the whole text is the prefix.
  EXPECT_EQ(object_path("\xe2\x82\xac"
                        "1"),
            "objects/sha256/\xe2\x82\xac"
            "1/\xe2\x82\xac"
            "1");
  // "é" is two bytes and ends on a boundary.
  EXPECT_EQ(object_path("\xc3\xa9"
                        "12"),
            "objects/sha256/\xc3\xa9/\xc3\xa9"
            "12");
}

TEST(ListsProtectedAssetsIndex, OnlyAtTheTopAndAsciiCaseInsensitive) {
  const auto with = [](std::vector<std::string> paths) {
    Manifest m;
    // Only the path varies between the cases; the other two fields are filler.
    for (auto& p : paths) m.files.push_back(FileEntry{std::move(p), 1, std::string(64, '0')});
    return lists_protected_assets_index(m);
  };
  // The match is the second entry, so looking at the first one is not enough.
  EXPECT_TRUE(with({"bin/Game.exe", "protected-assets.idx"}));
  EXPECT_TRUE(with({"Protected-Assets.IDX"}));
  EXPECT_FALSE(with({"protected-assets.idx "}));
  EXPECT_FALSE(with({"assets/protected-assets.idx"}));
  EXPECT_FALSE(with({"protected-assets.id"}));
  EXPECT_FALSE(with({"protected_assets.idx"}));
  EXPECT_FALSE(with({}));
}

}  // namespace
}  // namespace zav_release
