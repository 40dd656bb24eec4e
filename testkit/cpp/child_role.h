// Test-only: the entry points a test binary runs as a child of its own tests
// (a held lock, a run killed at a fault point). They are not tests: the test
// main (test_main.cpp) runs one when SelfExec starts the binary for it, before
// GoogleTest starts, so a normal run neither lists nor skips them.
//
//   ZAV_CHILD_ROLE(RootLockChild, Hold) { ... }        // started as "RootLockChild.Hold"
//
// GoogleTest assertions work in them; a failed one makes the child exit 1.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace zav_testkit {

using ChildEntry = std::function<void()>;

inline std::map<std::string, ChildEntry>& child_entries() {
  static std::map<std::string, ChildEntry> entries;
  return entries;
}

struct ChildEntryRegistration {
  ChildEntryRegistration(const char* name, ChildEntry entry) {
    child_entries().emplace(name, std::move(entry));
  }
};

}  // namespace zav_testkit

#define ZAV_CHILD_ROLE(suite, name)                                                  \
  static void zav_child_##suite##_##name();                                          \
  static const ::zav_testkit::ChildEntryRegistration zav_child_reg_##suite##_##name( \
      #suite "." #name, &zav_child_##suite##_##name);                                \
  static void zav_child_##suite##_##name()
