/*
 * Pins down the JSON form of PartMeta: part_meta_json writes it compactly in a fixed key order,
 * and parse_part_meta reads it back or returns nullopt for input it does not accept.
 */
#include "zav-launcher/net/part_meta.h"

#include <gtest/gtest.h>

namespace zav_launcher {
namespace {

TEST(PartMetaTest, CompactFormInKeyOrder) {
  EXPECT_EQ(part_meta_json({"https://h/o", "\"abc\"", 42}),
            R"({"url":"https://h/o","etag":"\"abc\"","size":42})");
  EXPECT_EQ(part_meta_json({"https://h/o", std::nullopt, 0}),
            R"({"url":"https://h/o","etag":null,"size":0})");
  // A weak ETag must survive the round trip with its prefix and quotes.
  PartMeta m{"u", "W/\"x\"", 7};
  EXPECT_EQ(parse_part_meta(part_meta_json(m)), m);
}

TEST(PartMetaTest, ReadingIsStrict) {
  // Key order and outer spaces are free, and a missing etag reads as none.
  EXPECT_EQ(parse_part_meta(R"( {"size":3,"url":"u"} )"), (PartMeta{"u", std::nullopt, 3}));
  for (const char* bad : {
           R"({"url":"u","etag":null})",
           R"({"etag":null,"size":3})",
           R"({"url":"u","etag":null,"size":3,"x":1})",
           R"({"url":"u","url":"v","etag":null,"size":3})",
           R"({"url":"u","etag":1,"size":3})",
           R"({"url":"u","etag":null,"size":-3})",
           R"({"url":"u","etag":null,"size":"3"})",
           R"({"url":"u","etag":null,"size":3} x)",
           R"(["u",null,3])",
           "",
       }) {
    EXPECT_EQ(parse_part_meta(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zav_launcher
