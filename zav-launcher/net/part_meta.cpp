/*
 * Converts the sidecar record of a partial download to JSON text and back, with one field table
 * driving both directions so that reader and writer cannot disagree on a key.
 */
#include "zav-launcher/net/part_meta.h"

#include "zav-release/json_record.h"

namespace zav_launcher {

namespace {
using zav_release::json_field;
using zav_release::JsonField;
using zav_release::Presence;

inline constexpr JsonField<PartMeta> kPartMetaFields[] = {
    json_field<&PartMeta::url>("url"),
    json_field<&PartMeta::etag>("etag", Presence::Optional),
    json_field<&PartMeta::size>("size"),
};
}  // namespace

bool read_value(zav_release::JsonReader& r, PartMeta& meta) {
  return zav_release::read_record(r, meta, "struct PartMeta", kPartMetaFields);
}

void write_value(zav_release::CanonicalWriter& w, const PartMeta& meta) {
  zav_release::write_record(w, meta, kPartMetaFields);
}

std::string part_meta_json(const PartMeta& meta) { return zav_release::canonical_json(meta); }

std::optional<PartMeta> parse_part_meta(std::string_view bytes) {
  zav_release::JsonReader r(bytes);
  if (r.peek() != zav_release::JsonType::Object) return std::nullopt;
  PartMeta meta;
  // A failed read or trailing text discards the half-filled meta, so callers get either a whole
  // record or nullopt.
  if (!read_value(r, meta) || !r.finish()) return std::nullopt;
  return meta;
}

}  // namespace zav_launcher
