// The sanitizer build's test programs stop on their own undefined behaviour
// where it happens: the test fails there, with no report to read.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>

namespace {

TEST(SanitizerBuild, ATestsOwnUndefinedBehaviourStopsItWhereItHappens) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a rule of the sanitizer build";
#endif
  EXPECT_EXIT(
      {
        volatile int largest = INT_MAX;
        volatile int sum = largest + 1;
        (void)sum;
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGILL), "");
}

}  // namespace
