#pragma once

#include "zav-launcher/cli/core_error.h"
#include "zav-release/release_error.h"

namespace zav_launcher {

// The core's view of a release-document failure: its class, and its text with
// a remedy appended for a document of another format. Never fails.
CoreError map_release_error(zav_release::ReleaseError&& error);

}  // namespace zav_launcher
