#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/state/state_document.h"
#include "zav-launcher/state/state_store.h"

namespace zav_launcher {

// What a collection removed and what it could not remove, each in the order of
// removal, as paths relative to the root ("versions/<id>").
struct GarbageReport {
  std::vector<std::string> removed;
  std::vector<std::string> left;
};

// Removes from the root what the state no longer references: release folders
// under versions/ and staging/, cached documents under meta/, everything under
// downloads/ and a leftover state.json.tmp. The state's active and fallback
// releases and every release it lists are kept, so it is safe after any
// activation. Never fails; what cannot be removed is logged and left for the
// next run. With ZAV_FAULT=gc-partial it stops half-way through a folder.
GarbageReport collect_garbage(const RootFs& in, const State& state);

}  // namespace zav_launcher
