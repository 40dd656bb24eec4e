// Test-only: hands a tree to another user, as a run under another account
// (or under sudo) leaves it, for tests that run the launcher as that user.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace zav_testkit {

// Gives everything under `top`, `top` included, to `user` (and its group of
// the same number); links are given themselves, never followed.
inline void give_tree(const std::filesystem::path& top, unsigned user) {
  ASSERT_EQ(::lchown(top.c_str(), user, user), 0) << top;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
  }
}

}  // namespace zav_testkit
