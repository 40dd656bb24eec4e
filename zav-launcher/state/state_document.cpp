/*
 * Maps the state document and its parts between C++ structs and JSON. One field table per struct
 * drives read_record, and for the structs that are also written the same table drives
 * write_record, so both directions agree on the key names. The probe and the floor are read-only
 * views that skip keys they do not declare. A second group of functions builds nlohmann values for
 * the status report without the canonical writer. The last few look up, change or prune version
 * entries of a State in memory; saving it is left to the caller.
 */
#include "zav-launcher/state/state_document.h"

#include <array>

namespace zav_launcher {

using zav_release::CanonicalWriter;
using zav_release::json_field;
using zav_release::JsonField;
using zav_release::JsonReader;
using zav_release::JsonType;
using zav_release::Presence;
using zav_release::UndeclaredKeys;

namespace {

// Indexed by the numeric value of VersionStatus, so the order must match the enum: index 2 is both
// kGood and "good". A new status needs its name at the same position here.
constexpr std::array<std::string_view, 5> kStatusNames = {"staging", "complete", "good",
                                                          "repairing", "bad"};

// The match is exact, so "Good" is not found; without a match `status` keeps its old value.
bool status_from_name(std::string_view name, VersionStatus& status) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) {
      status = static_cast<VersionStatus>(i);
      return true;
    }
  }
  return false;
}

// Records the failure in the reader and passes on its result, so read_value can return the call
// directly.
bool unknown_status(JsonReader& r, std::string_view name) {
  std::string message = "unknown variant `";
  message.append(name).append("`, expected one of ");
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (i > 0) message.append(", ");
    message.append("`").append(kStatusNames[i]).append("`");
  }
  return r.fail(std::move(message));
}

constexpr JsonField<VersionEntry> kVersionEntryFields[] = {
    json_field<&VersionEntry::manifest_sha256>("manifest_sha256"),
    json_field<&VersionEntry::status>("status"),
};

constexpr JsonField<AcceptedState> kAcceptedFields[] = {
    json_field<&AcceptedState::seq>("seq"),
    json_field<&AcceptedState::sha256>("sha256"),
};

// A State member without a row here is neither read nor written, though operator== still compares
// it. Keep the rows in the order of the struct's members.
constexpr JsonField<State> kStateFields[] = {
    json_field<&State::format>("format"),
    json_field<&State::channel>("channel"),
    json_field<&State::base_url>("base_url"),
    json_field<&State::public_key>("public_key"),
    json_field<&State::ca_cert>("ca_cert", Presence::Optional),
    json_field<&State::client_args>("client_args"),
    json_field<&State::registry_key>("registry_key"),
    json_field<&State::accepted>("accepted", Presence::Optional),
    json_field<&State::trust_origin>("trust_origin", Presence::Optional),
    json_field<&State::active>("active", Presence::Optional),
    json_field<&State::fallback>("fallback", Presence::Optional),
    json_field<&State::bad_manifests>("bad_manifests"),
    json_field<&State::versions>("versions"),
};

constexpr JsonField<StateProbe> kProbeFields[] = {
    json_field<&StateProbe::format>("format"),
};

// There is no row for the format, so a document of another format still yields a floor if it has
// these keys in the expected types.
constexpr JsonField<Floor> kFloorFields[] = {
    json_field<&Floor::channel>("channel"),
    json_field<&Floor::base_url>("base_url"),
    json_field<&Floor::public_key>("public_key"),
    json_field<&Floor::accepted>("accepted", Presence::Optional),
    json_field<&Floor::trust_origin>("trust_origin", Presence::Optional),
};

}  // namespace

std::string_view version_status_name(VersionStatus status) {
  const auto index = static_cast<std::size_t>(status);
  // A value past the last name gives "staging" instead of an index outside the array.
  return index < kStatusNames.size() ? kStatusNames[index] : "staging";
}

// Takes both "good" and {"good":null}; write_value produces just the plain string.
bool read_value(JsonReader& r, VersionStatus& v) {
  std::string name;
  if (r.peek() == JsonType::String) {
    if (!r.read_string(name)) return false;
    return status_from_name(name, v) || unknown_status(r, name);
  }
  // The externally tagged form of a unit variant: {"good":null}.
  if (r.peek() != JsonType::Object) return r.fail_type("variant identifier");
  if (!r.begin_object()) return false;
  std::string_view key;
  // No key means either an error the reader already holds, which is kept, or an empty object,
  // which gets the type error.
  if (!r.next_key(key)) return r.failed() ? false : r.fail_type("variant identifier");
  name = std::string(key);
  if (!status_from_name(name, v)) return unknown_status(r, name);
  if (!r.read_null()) return false;
  // A second key, as in {"good":null,"bad":null}, is refused. Otherwise failed() tells the
  // object's proper end from a read error.
  if (r.next_key(key)) return r.fail("expected a single variant key");
  return !r.failed();
}

bool read_value(JsonReader& r, VersionEntry& v) {
  return read_record(r, v, "struct VersionEntry", kVersionEntryFields);
}

bool read_value(JsonReader& r, AcceptedState& v) {
  return read_record(r, v, "struct AcceptedState", kAcceptedFields);
}

bool read_value(JsonReader& r, State& v) { return read_record(r, v, "struct State", kStateFields); }

// The probe's format has 64 bits against 32 in State, so a number such as 4294967296 can still be
// reported as a format.
bool read_value(JsonReader& r, StateProbe& v) {
  return read_record(r, v, "struct Probe", kProbeFields, UndeclaredKeys::Skip);
}

bool read_value(JsonReader& r, Floor& v) {
  return read_record(r, v, "struct Floor", kFloorFields, UndeclaredKeys::Skip);
}

void write_value(CanonicalWriter& w, VersionStatus v) { w.value(version_status_name(v)); }

void write_value(CanonicalWriter& w, const VersionEntry& v) {
  write_record(w, v, kVersionEntryFields);
}

void write_value(CanonicalWriter& w, const AcceptedState& v) {
  write_record(w, v, kAcceptedFields);
}

void write_value(CanonicalWriter& w, const State& v) { write_record(w, v, kStateFields); }

std::string canonical_json(const State& state) { return zav_release::canonical_json(state); }

nlohmann::json accepted_value(const AcceptedState& accepted) {
  return nlohmann::json{{"seq", accepted.seq}, {"sha256", accepted.sha256}};
}

nlohmann::json version_status_value(VersionStatus status) {
  return std::string(version_status_name(status));
}

nlohmann::json versions_value(const State& state) {
  // Starts as an object so that a state without versions reports {} and not null.
  nlohmann::json versions = nlohmann::json::object();
  for (const auto& [id, entry] : state.versions) {
    versions[id] = nlohmann::json{{"manifest_sha256", entry.manifest_sha256},
                                  {"status", version_status_value(entry.status)}};
  }
  return versions;
}

nlohmann::json string_list_value(const std::vector<std::string>& texts) {
  // Starts as an array so that an empty list reports [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& text : texts) list.push_back(text);
  return list;
}

void set_version_status(State& state, std::string_view release_id, VersionStatus status) {
  if (auto it = state.versions.find(std::string(release_id)); it != state.versions.end()) {
    it->second.status = status;
  }
}

std::optional<VersionStatus> version_status(const State& state, std::string_view release_id) {
  if (auto it = state.versions.find(std::string(release_id)); it != state.versions.end()) {
    return it->second.status;
  }
  return std::nullopt;
}

void prune_version_entries(State& state, std::optional<std::string_view> keep) {
  // These views point into `state` and the caller's `keep`; they stay valid because the erase
  // touches nothing but state.versions. With active "a", no fallback and keep "c", the entries a,
  // b and c shrink to a and c. With none of the three set, the map ends up empty.
  std::vector<std::string_view> kept;
  if (state.active) kept.push_back(*state.active);
  if (state.fallback) kept.push_back(*state.fallback);
  if (keep) kept.push_back(*keep);
  std::erase_if(state.versions, [&](const auto& item) {
    return std::find(kept.begin(), kept.end(), item.first) == kept.end();
  });
}

}  // namespace zav_launcher
