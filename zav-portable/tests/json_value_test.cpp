/*
 * Checks that or_null turns an optional text into a JSON string or null.
 */
#include "zav-portable/json_value.h"

#include <gtest/gtest.h>

namespace zav_portable {
namespace {

TEST(JsonValueTest, TextOrNull) {
  EXPECT_EQ(or_null(std::string("x")), nlohmann::json("x"));
  EXPECT_TRUE(or_null(std::nullopt).is_null());
}

}  // namespace
}  // namespace zav_portable
