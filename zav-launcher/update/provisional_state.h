#pragma once
// Stand-in for the state document's record and its save, until the state
// module provides them under these names. Only what the update layer uses.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher/cli/core_error.h"

namespace zav_launcher {

enum class VersionStatus { kStaging, kComplete, kGood, kRepairing, kBad };

struct VersionEntry {
  std::string manifest_sha256;
  VersionStatus status = VersionStatus::kStaging;
};

struct State {
  std::string base_url;
  std::optional<std::string> active;
  std::optional<std::string> fallback;
  std::vector<std::string> bad_manifests;
  std::map<std::string, VersionEntry> versions;
};

std::optional<VersionStatus> version_status(const State& state, std::string_view release_id);

// Drops every versions entry that is neither active, fallback nor `extra`.
void prune_version_entries(State& state, std::optional<std::string_view> extra = std::nullopt);

// Writes state.json through state.json.tmp, with the fault point between.
std::expected<void, CoreError> save_state(const std::filesystem::path& root, const State& state,
                                          std::optional<std::string_view> fault_point_name);

}  // namespace zav_launcher
