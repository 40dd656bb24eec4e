/*
 * Looks up, trims and saves the release entries of a State. Lookup and trimming touch memory only;
 * a change reaches the disk when save_state turns the whole record into one JSON document and
 * hands it to write_file_atomic.
 */
#include "zav-launcher/update/provisional_state.h"

#include <nlohmann/json.hpp>

#include "zav-launcher/state/atomic_write.h"
#include "zav-launcher/state/root_layout.h"

namespace zav_launcher {

namespace {

const char* status_name(VersionStatus status) {
  switch (status) {
    case VersionStatus::kStaging: return "staging";
    case VersionStatus::kComplete: return "complete";
    case VersionStatus::kGood: return "good";
    case VersionStatus::kRepairing: return "repairing";
    case VersionStatus::kBad: return "bad";
  }
  return "staging";
}

}  // namespace

std::optional<VersionStatus> version_status(const State& state, std::string_view release_id) {
  auto found = state.versions.find(std::string(release_id));
  if (found == state.versions.end()) return std::nullopt;
  return found->second.status;
}

// An empty optional equals no id, so with no active release, fallback or extra the whole map is
// cleared. With active a and fallback f, the entries a, f and x shrink to a and f.
void prune_version_entries(State& state, std::optional<std::string_view> extra) {
  std::erase_if(state.versions, [&](const auto& item) {
    const std::string& id = item.first;
    return id != state.active && id != state.fallback && (!extra || id != *extra);
  });
}

std::expected<void, CoreError> save_state(const std::filesystem::path& root, const State& state,
                                          std::optional<std::string_view> fault_point_name) {
  nlohmann::ordered_json doc;
  doc["base_url"] = state.base_url;
  // An unset id is written as null, so the key is present in every saved document.
  doc["active"] = state.active ? nlohmann::ordered_json(*state.active) : nullptr;
  doc["fallback"] = state.fallback ? nlohmann::ordered_json(*state.fallback) : nullptr;
  doc["bad_manifests"] = state.bad_manifests;
  nlohmann::ordered_json versions = nlohmann::ordered_json::object();
  for (const auto& [id, entry] : state.versions) {
    versions[id] = {{"manifest_sha256", entry.manifest_sha256}, {"status", status_name(entry.status)}};
  }
  doc["versions"] = versions;
  const std::filesystem::path target = state_json_path(root);
  std::filesystem::path temp = target;
  // Appended to the full name, so the temporary file lies in the target's own folder.
  temp += ".tmp";
  return write_file_atomic(temp, target, doc.dump(), fault_point_name);
}

}  // namespace zav_launcher
