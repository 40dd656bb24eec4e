#pragma once

#include "zav-launcher-platform/folder.h"

namespace zav_launcher {

// Whether a hard link can be made inside the open folder `folder`: the probe
// goes where the handle leads, whatever is at the folder's name by now. Its
// two names (".zav-link-probe" and ".zav-link-probe-2") are cleared only of
// what a probe could have left there; anything else at them stays, and the
// answer is no (files are then copied). Leaves no probe file behind.
bool hard_links_supported(const zav_launcher_platform::Folder& folder);

}  // namespace zav_launcher
