#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav-release/json_record.h"

namespace zav_launcher {

// The state document format this launcher reads and writes.
inline constexpr std::uint32_t STATE_FORMAT = 2;

enum class VersionStatus : std::uint8_t { kStaging, kComplete, kGood, kRepairing, kBad };

// "staging", "complete", "good", "repairing" or "bad".
std::string_view version_status_name(VersionStatus status);

struct VersionEntry {
  std::string manifest_sha256;
  VersionStatus status = VersionStatus::kStaging;
  friend bool operator==(const VersionEntry&, const VersionEntry&) = default;
};

// The last accepted signed channel pointer.
struct AcceptedState {
  std::uint64_t seq = 0;
  std::string sha256;
  friend bool operator==(const AcceptedState&, const AcceptedState&) = default;
};

// state.json; the member order is the key order of the written document.
struct State {
  std::uint32_t format = STATE_FORMAT;
  std::string channel;
  std::string base_url;
  std::string public_key;
  std::optional<std::string> ca_cert;
  std::vector<std::string> client_args;
  std::string registry_key;
  std::optional<AcceptedState> accepted;
  std::optional<std::string> trust_origin;
  std::optional<std::string> active;
  std::optional<std::string> fallback;
  std::vector<std::string> bad_manifests;
  std::map<std::string, VersionEntry> versions;  // ascending byte order of the ids
  friend bool operator==(const State&, const State&) = default;
};

// The lenient first look at a state document: only its format.
struct StateProbe {
  std::uint64_t format = 0;
};

// The lenient view a reinstall reads to keep the trust record it replaces.
struct Floor {
  std::string channel;
  std::string base_url;
  std::string public_key;
  std::optional<AcceptedState> accepted;
  std::optional<std::string> trust_origin;
};

// JSON readers (for zav_release::read_strict) and canonical writers.
bool read_value(zav_release::JsonReader& r, VersionStatus& v);
bool read_value(zav_release::JsonReader& r, VersionEntry& v);
bool read_value(zav_release::JsonReader& r, AcceptedState& v);
bool read_value(zav_release::JsonReader& r, State& v);
bool read_value(zav_release::JsonReader& r, StateProbe& v);
bool read_value(zav_release::JsonReader& r, Floor& v);
void write_value(zav_release::CanonicalWriter& w, VersionStatus v);
void write_value(zav_release::CanonicalWriter& w, const VersionEntry& v);
void write_value(zav_release::CanonicalWriter& w, const AcceptedState& v);
void write_value(zav_release::CanonicalWriter& w, const State& v);

// The canonical bytes of a state document.
std::string canonical_json(const State& state);

// Values for the status report.
nlohmann::json accepted_value(const AcceptedState& accepted);
nlohmann::json versions_value(const State& state);
nlohmann::json version_status_value(VersionStatus status);
nlohmann::json string_list_value(const std::vector<std::string>& texts);

// Sets the status of a retained release; an unknown id changes nothing.
void set_version_status(State& state, std::string_view release_id, VersionStatus status);
std::optional<VersionStatus> version_status(const State& state, std::string_view release_id);
// Drops every version entry that is neither active, fallback nor `keep`.
void prune_version_entries(State& state, std::optional<std::string_view> keep);

}  // namespace zav_launcher
