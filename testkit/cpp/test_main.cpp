// The main of every test binary. A child started by SelfExec for one of the
// binary's child entries (ZAV_CHILD_ROLE) runs that entry and nothing else;
// any other start runs GoogleTest as usual.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "testkit/cpp/child_role.h"
#include "testkit/cpp/self_exec.h"

namespace {

// The entry named by "--gtest_filter=<suite>.<name>", when this process was
// started with a child role for it.
const zav_testkit::ChildEntry* requested_child_entry(int argc, char** argv) {
  if (zav_testkit::child_role().empty()) return nullptr;
  constexpr std::string_view kFilter = "--gtest_filter=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kFilter)) continue;
    const auto found = zav_testkit::child_entries().find(std::string(arg.substr(kFilter.size())));
    if (found != zav_testkit::child_entries().end()) return &found->second;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto* entry = requested_child_entry(argc, argv)) {
    (*entry)();
    // Assertions outside a running test land in the ad hoc result.
    return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
