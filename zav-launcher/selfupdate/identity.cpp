/*
 * Turns an Identity into its JSON line and reads one back out of a program's output. One field
 * table serves both write_value and read_value, so the two directions share the same keys and
 * order. read_identity_answer finds the line that counts and leaves its validation to the strict
 * reader.
 */
#include "zav-launcher/selfupdate/identity.h"

#include "zav-launcher/core/unicode_text.h"
#include "zav-release/json_record.h"
#include "zav-release/utf8.h"

namespace zav_launcher {

using zav_release::CanonicalWriter;
using zav_release::JsonField;
using zav_release::JsonReader;
using zav_release::Presence;

namespace {

bool read_commit(JsonReader& r, Identity& v) {
  if (r.try_null()) return true;
  // A false try_null may also mean that the reader has failed, so that is ruled out before the
  // string is read.
  return !r.failed() && r.read_string(v.commit);
}
bool read_pinned(JsonReader& r, Identity& v) {
  // A null leaves the flag as it was, false in a fresh Identity, and run_self_check then refuses
  // the build.
  if (r.try_null()) return true;
  return !r.failed() && r.read_bool(v.signature_pinned);
}

constexpr JsonField<Identity> kIdentityFields[] = {
    zav_release::json_field<&Identity::build_seq>("build_seq"),
    zav_release::json_field<&Identity::revision>("revision"),
    zav_release::json_field<&Identity::version>("version"),
    {"commit", &read_commit, &zav_release::detail::write_member<&Identity::commit>,
     Presence::Optional},
    {"signature_pinned", &read_pinned,
     &zav_release::detail::write_member<&Identity::signature_pinned>, Presence::Optional},
};

}  // namespace

bool read_value(JsonReader& r, Identity& v) {
  return zav_release::read_record(r, v, "struct Identity", kIdentityFields,
                                  zav_release::UndeclaredKeys::Skip);
}
void write_value(CanonicalWriter& w, const Identity& v) {
  zav_release::write_record(w, v, kIdentityFields);
}

std::string identity_line(const Identity& identity) {
  return zav_release::canonical_json(identity) + "\n";
}

std::optional<Identity> read_identity_answer(std::string_view answer) {
  std::size_t start = 0;
  while (start < answer.size()) {
    const std::size_t lf = answer.find('\n', start);
    std::string_view line =
        answer.substr(start, lf == std::string_view::npos ? answer.size() - start : lf - start);
    // For "\r\n{...}\n" the first line is "\r", which becomes blank here; start moves to 2 and the
    // object is read next.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view text = trim_unicode(line);
    if (!text.empty()) {
      auto parsed = zav_release::read_strict<Identity>(text);
      if (!parsed) return std::nullopt;
      return std::move(*parsed);
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::nullopt;
}

}  // namespace zav_launcher
