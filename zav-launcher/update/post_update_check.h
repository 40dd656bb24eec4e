#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/core/result_object.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/launch/launch_watch.h"
#include "zav-launcher/state/state_document.h"
#include "zav-release/minisign.h"

namespace zav_launcher {

// The last step of update and install: the explicit launch check when asked
// for (of a release that is still only complete), then, behind a good active
// release, the fallback clean-up, and garbage collection ("gc") whenever a
// release is active.
std::expected<void, CoreError> post_update_launch_check(const RootFs& in, State& state,
                                                        const zav_release::TrustedKey& trusted_key,
                                                        std::string_view release_id,
                                                        std::uint64_t seconds, bool launch_check,
                                                        ResultObject& result,
                                                        WatchClock& clock = steady_watch_clock());

}  // namespace zav_launcher
