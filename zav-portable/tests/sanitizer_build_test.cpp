// The sanitizer build's programs stop on undefined behaviour where it
// happens, and AddressSanitizer's report of the stop names the place (the
// pass's options ask it to handle SIGILL). None of them carries UBSan's
// runtime: its reporter's type and place records and its own data, read by
// the leak check at every exit, were a third to a half of what a program's
// start and exit cost.
#include <gtest/gtest.h>
#include <link.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> loaded_module_names() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

TEST(SanitizerBuild, UndefinedBehaviourStopsAProgramWhereItHappensAndNamesThePlace) {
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
      ::testing::ExitedWithCode(1), "AddressSanitizer: ILL.*sanitizer_build_test\\.cpp:[0-9]+")
      << "run with the sanitizer pass's ASAN_OPTIONS (scripts/test), which include handle_sigill=1";
}

TEST(SanitizerBuild, NoProgramCarriesTheUndefinedBehaviourReporter) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a rule of the sanitizer build";
#endif
  for (const std::string& name : loaded_module_names()) {
    EXPECT_EQ(name.find("libubsan"), std::string::npos) << name;
  }
}

}  // namespace
