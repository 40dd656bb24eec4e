/*
 * Maps the release records to and from JSON through one field table per record. The read_value and
 * write_value overloads pass these tables to the shared record reader and writer, and a manifest's
 * nested totals and file entries have tables of their own. Before a strict read, probe_gate takes
 * a lenient look at format and kind, so that a document of the wrong sort gets a precise error
 * instead of a parse failure.
 */
#include "zav-release/records.h"

#include <algorithm>

namespace zav_release {
namespace {

// Reading and writing share this table, so a key renamed here changes both what is accepted and
// what the canonical bytes are.
constexpr JsonField<Channel> kChannelFields[] = {
    json_field<&Channel::format>("format"),
    json_field<&Channel::kind>("kind"),
    json_field<&Channel::channel>("channel"),
    json_field<&Channel::seq>("seq"),
    json_field<&Channel::issued_unix>("issued_unix"),
    json_field<&Channel::expires_unix>("expires_unix"),
    json_field<&Channel::release_id>("release_id"),
    json_field<&Channel::release_seq>("release_seq"),
    json_field<&Channel::manifest_sha256>("manifest_sha256"),
    json_field<&Channel::manifest_size>("manifest_size"),
};

constexpr JsonField<Totals> kTotalsFields[] = {
    json_field<&Totals::files>("files"),
    json_field<&Totals::bytes>("bytes"),
};

constexpr JsonField<FileEntry> kFileEntryFields[] = {
    json_field<&FileEntry::path>("path"),
    json_field<&FileEntry::size>("size"),
    json_field<&FileEntry::sha256>("sha256"),
};

// The shortest file entry, ["",0,""], is 9 bytes: no document can hold more
// entries than its remaining bytes allow. With the manifest's own cap on
// files this keeps a lying `totals` from reserving much.
constexpr std::size_t kMinEntryBytes = 9;
// Limits the memory reserved up front, not the number of entries that may be read.
constexpr std::uint64_t kReserveCap = 200000;

// Stands in for the ordinary member reader so that space can be reserved first. If totals declares
// 1000000 files but 900 bytes remain, room is 900 / 9 = 100 and 100 entries are reserved.
bool read_files(JsonReader& r, Manifest& m) {
  // In canonical order `totals` precedes `files`: reserve what it declares.
  const std::uint64_t room = std::min<std::uint64_t>(r.remaining() / kMinEntryBytes, kReserveCap);
  // If totals has not been read yet, its default of 0 reserves nothing; the vector then grows as
  // entries arrive. The cast cannot lose anything, since room is at most 200000.
  m.files.reserve(static_cast<std::size_t>(std::min(m.totals.files, room)));
  return read_value(r, m.files);
}

// The files row is spelled out because it pairs the custom reader read_files with the ordinary
// member writer.
constexpr JsonField<Manifest> kManifestFields[] = {
    json_field<&Manifest::format>("format"),
    json_field<&Manifest::kind>("kind"),
    json_field<&Manifest::release_id>("release_id"),
    json_field<&Manifest::release_seq>("release_seq"),
    json_field<&Manifest::platform>("platform"),
    json_field<&Manifest::created_unix>("created_unix"),
    json_field<&Manifest::min_launcher>("min_launcher"),
    json_field<&Manifest::entry>("entry"),
    json_field<&Manifest::record_sha256>("record_sha256"),
    json_field<&Manifest::totals>("totals"),
    {"files", &read_files, &detail::write_member<&Manifest::files>},
};

// Probe holds format in 64 bits, where the full records use 32, so a number such as 5000000000 can
// still be reported as an unsupported format.
constexpr JsonField<Probe> kProbeFields[] = {
    json_field<&Probe::format>("format"),
    json_field<&Probe::kind>("kind"),
};

}  // namespace

bool read_value(JsonReader& r, Channel& v) {
  return read_record(r, v, "struct Channel", kChannelFields);
}
bool read_value(JsonReader& r, Totals& v) {
  return read_record(r, v, "struct Totals", kTotalsFields);
}
bool read_value(JsonReader& r, FileEntry& v) {
  return read_record(r, v, "struct FileEntry", kFileEntryFields);
}
bool read_value(JsonReader& r, Manifest& v) {
  return read_record(r, v, "struct Manifest", kManifestFields);
}
// Undeclared keys must be skipped here, since a channel or manifest carries many keys besides
// these two.
bool read_value(JsonReader& r, Probe& v) {
  return read_record(r, v, "struct Probe", kProbeFields, UndeclaredKeys::Skip);
}

void write_value(CanonicalWriter& w, const Channel& v) { write_record(w, v, kChannelFields); }
void write_value(CanonicalWriter& w, const Totals& v) { write_record(w, v, kTotalsFields); }
void write_value(CanonicalWriter& w, const FileEntry& v) { write_record(w, v, kFileEntryFields); }
void write_value(CanonicalWriter& w, const Manifest& v) { write_record(w, v, kManifestFields); }

std::expected<Probe, JsonError> read_probe(std::string_view bytes) {
  JsonReader r(bytes);
  // Set before reading starts, so that a lone surrogate in a value the probe does not keep cannot
  // hide the format and kind.
  r.allow_lone_surrogates_in_skipped_values();
  Probe probe;
  if (!read_value(r, probe) || !r.finish()) return std::unexpected(r.error());
  return probe;
}

std::expected<void, ReleaseError> probe_gate(std::string_view bytes,
                                             std::string_view expected_kind) {
  const auto probe = read_probe(bytes);
  if (!probe) return {};  // the strict read reports the fault
  // Format is judged before kind: a document with format 3 and the wrong kind reports
  // UnsupportedFormat.
  if (probe->format != RELEASE_DOCUMENT_FORMAT) {
    return std::unexpected(ReleaseError::UnsupportedFormat{probe->format, RELEASE_DOCUMENT_FORMAT});
  }
  if (probe->kind != expected_kind) {
    // The found kind is copied into the error because probe ends with this function; the expected
    // kind stays a view.
    return std::unexpected(ReleaseError::KindMismatch{probe->kind, expected_kind});
  }
  return {};
}

}  // namespace zav_release
