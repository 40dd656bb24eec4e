#pragma once

#include "zav-launcher/core/core_error.h"
#include "zav-release/release_error.h"

namespace zav_launcher {

// The core's view of a release-document error: its display text, with a remedy
// appended for a document of another format, and the class that decides the
// worker's exit code.
CoreError map_release_error(zav_release::ReleaseError&& error);

}  // namespace zav_launcher
