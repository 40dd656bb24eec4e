#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zav-release/json_record.h"
#include "zav-release/release_error.h"

namespace zav_release {

// The only release document format this build reads.
inline constexpr std::uint32_t RELEASE_DOCUMENT_FORMAT = 2;

inline constexpr std::string_view kChannelKind = "zav-channel";
inline constexpr std::string_view kManifestKind = "zav-manifest";

// The signed channel pointer.
struct Channel {
  std::uint32_t format = 0;
  std::string kind;
  std::string channel;
  std::uint64_t seq = 0;
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;
  std::string release_id;
  std::uint64_t release_seq = 0;
  std::string manifest_sha256;
  std::uint64_t manifest_size = 0;
  bool operator==(const Channel&) const = default;
};

// The declared sums of a manifest.
struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Totals&) const = default;
};

// One file of a release.
struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const FileEntry&) const = default;
};

// The signed release manifest; `files` in document order.
struct Manifest {
  std::uint32_t format = 0;
  std::string kind;
  std::string release_id;
  std::uint64_t release_seq = 0;
  std::string platform;
  std::uint64_t created_unix = 0;
  std::uint32_t min_launcher = 0;
  std::string entry;
  std::string record_sha256;
  Totals totals;
  std::vector<FileEntry> files;
  bool operator==(const Manifest&) const = default;
};

// The lenient first view of a release document: other keys are skipped.
struct Probe {
  std::uint64_t format = 0;
  std::string kind;
  bool operator==(const Probe&) const = default;
};

// Readers and canonical writers of the records (read_strict<Channel>,
// read_strict<Manifest>, canonical_json(channel) etc. go through these).
bool read_value(JsonReader& r, Channel& v);
bool read_value(JsonReader& r, Totals& v);
bool read_value(JsonReader& r, FileEntry& v);
bool read_value(JsonReader& r, Manifest& v);
bool read_value(JsonReader& r, Probe& v);
void write_value(CanonicalWriter& w, const Channel& v);
void write_value(CanonicalWriter& w, const Totals& v);
void write_value(CanonicalWriter& w, const FileEntry& v);
void write_value(CanonicalWriter& w, const Manifest& v);

// The lenient read: format and kind, every other key's value skipped at any
// depth.
std::expected<Probe, JsonError> read_probe(std::string_view bytes);

// The gate before the strict read: a document that probes as another format
// gives UnsupportedFormat, one of another kind KindMismatch; anything else
// (a failed probe included) lets the check go on. `expected_kind` must be
// kChannelKind or kManifestKind (or another text that outlives the error).
std::expected<void, ReleaseError> probe_gate(std::string_view bytes,
                                             std::string_view expected_kind);

// The canonical-bytes test: `bytes` must equal canonical_json(record).
template <class T>
std::expected<void, ReleaseError> check_canonical(std::string_view bytes, const T& record) {
  if (!is_canonical(bytes, record)) return std::unexpected(ReleaseError::NotCanonical{});
  return {};
}

}  // namespace zav_release
