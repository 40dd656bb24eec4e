#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/state/state_document.h"
#include "zav-launcher/state/state_store.h"
#include "zav-release/minisign.h"

namespace zav_launcher {

// Makes a sealed release active and saves the state (fault points
// "activate-tmp" inside the save, then "activated"). The previous active
// release becomes the fallback only when it was good; entries that are
// neither active nor fallback leave the state. Activating the active release
// changes nothing. A release folder that holds a link or another special
// entry (gained after its seal) is refused before the state changes.
std::expected<void, CoreError> activate_release(const RootFs& in, State& state,
                                                std::string_view release_id);

// Proves that a retained release may become active again: its entry is
// complete or good, its cached manifest verifies, and versions/<id> matches
// it file for file, hashes included. Reads only.
std::expected<void, CoreError> verify_activation_target(const RootFs& in, const State& state,
                                                        const zav_release::TrustedKey& trusted_key,
                                                        std::string_view release_id);

}  // namespace zav_launcher
