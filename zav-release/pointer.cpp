/*
 * Judges a verified channel pointer against the caller's clock and last accepted record, then a
 * fetched manifest against the pointer that named it. Both functions keep no state: the caller
 * passes in the accepted record and must store a newer one itself. The checks run in a fixed order
 * and the first broken rule is returned, so moving one changes which error a bad document reports.
 */
#include "zav-release/pointer.h"

#include <limits>
#include <string>

#include "zav-portable/saturating.h"

namespace zav_release {

using zav_portable::saturating_add;

std::expected<PointerAcceptance, ReleaseError> accept_pointer(
    const VerifiedChannel& pointer, std::string_view followed_channel, std::uint64_t now,
    std::optional<AcceptedPointer> accepted) {
  const Channel& c = pointer.channel;
  if (c.channel != followed_channel) {
    return fail(ReleaseError::ChannelMismatch{c.channel, std::string(followed_channel)});
  }
  // Equal times fail too. This must come before the subtraction below, which is unsigned and would
  // wrap if issued were the later one.
  if (c.expires_unix <= c.issued_unix) {
    return fail(ReleaseError::PointerLifetime{c.issued_unix, c.expires_unix,
                                              "issued must be before expires"});
  }
  if (c.expires_unix - c.issued_unix > MAX_POINTER_LIFETIME_SECS) {
    return fail(ReleaseError::PointerLifetime{c.issued_unix, c.expires_unix,
                                              "longer than MAX_POINTER_LIFETIME_SECS"});
  }
  // A plain sum could wrap near the top of the range and make a distant expiry look long past.
  // With expires 1000, now 1300 still passes and 1301 fails.
  if (now > saturating_add(c.expires_unix, POINTER_CLOCK_SKEW_SECS)) {
    return fail(ReleaseError::PointerExpired{c.expires_unix, now, POINTER_CLOCK_SKEW_SECS});
  }
  // Also catches a clock set far back: with now at 0, an expiry of 1700000000 is more than
  // 34214400 ahead.
  if (c.expires_unix > saturating_add(now, MAX_POINTER_LEAD_SECS)) {
    return fail(ReleaseError::PointerTooFarAhead{c.expires_unix, now, MAX_POINTER_LEAD_SECS});
  }
  // Past this line a record exists. If it holds seq 7, a pointer with 8 is New, 6 is SeqBelow, and
  // 7 is decided by the hash.
  if (!accepted || c.seq > accepted->seq) return PointerAcceptance::New;
  if (c.seq < accepted->seq) return fail(ReleaseError::SeqBelow{c.seq, accepted->seq});
  if (pointer.sha256 == accepted->sha256) return PointerAcceptance::Same;
  return fail(ReleaseError::Equivocation{c.seq});
}

std::expected<void, ReleaseError> check_manifest_against_pointer(const VerifiedManifest& manifest,
                                                                 const VerifiedChannel& pointer,
                                                                 std::uint32_t launcher_revision) {
  const Manifest& m = manifest.manifest;
  const Channel& c = pointer.channel;
  if (m.release_id != c.release_id || m.release_seq != c.release_seq) {
    return fail(ReleaseError::ManifestMismatch{
        "manifest is " + m.release_id + " seq " + std::to_string(m.release_seq) +
        ", pointer names " + c.release_id + " seq " + std::to_string(c.release_seq)});
  }
  if (manifest.sha256 != c.manifest_sha256) {
    return fail(ReleaseError::ManifestMismatch{"manifest SHA-256 differs"});
  }
  if (manifest.size != c.manifest_size) {
    return fail(ReleaseError::ManifestMismatch{"manifest is " + std::to_string(manifest.size) +
                                               " bytes, pointer says " +
                                               std::to_string(c.manifest_size)});
  }
  if (m.platform != LAUNCHER_PLATFORM) {
    return fail(ReleaseError::PlatformMismatch{m.platform, LAUNCHER_PLATFORM});
  }
  // Equality passes: a manifest that needs revision 3 installs with revision 3.
  if (m.min_launcher > launcher_revision) {
    return fail(ReleaseError::LauncherTooOld{m.min_launcher, launcher_revision});
  }
  return {};
}

}  // namespace zav_release
