// Test-only: a root opened as a command opens it, for the functions that
// work in an open root.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "zav-launcher/fsx/root_fs.h"

namespace zav_testkit {

// The root at `path`, open; one that does not open fails the test (or the
// benchmark) with the reason.
inline zav_launcher::RootFs open_root_or_fail(const std::filesystem::path& path) {
  auto in = zav_launcher::RootFs::open(path);
  if (!in) throw std::runtime_error(path.string() + ": " + in.error().display());
  return std::move(*in);
}

}  // namespace zav_testkit
