#include "zav-portable/system_error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace zav_portable {
namespace {

TEST(SystemErrorTextTest, SystemErrorsCarryTheirNumberOwnErrorsTheirTextAlone) {
  EXPECT_EQ(system_error_text(std::error_code(ENOENT, std::system_category())),
            std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")");
  EXPECT_EQ(system_error_text(std::make_error_code(std::errc::device_or_resource_busy)),
            std::string(std::strerror(EBUSY)) + " (os error " + std::to_string(EBUSY) + ")");
  // A category of the program's own: its number is no system error's.
  const auto own = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(system_error_text(own), own.message());
}

}  // namespace
}  // namespace zav_portable
