/*
 * Checks two decisions: whether a channel pointer is accepted for a followed channel, a clock and
 * the last accepted record, and whether a manifest agrees with the pointer that names it. No
 * signature is involved, because pointer() and manifest() build a matching pair by hand and a case
 * edits just the fields it is about. Results are compared as text, so a case pins which rule
 * refused and with what values. Time limits are probed in pairs one second apart.
 */
#include "zav-release/pointer.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zav_release {
namespace {

// Times are seconds and now is passed in by hand, so no case here depends on the real clock.
// kExpires comes to 1800604800, seven days on. Several expected texts spell out 1800000000, so
// they must change with kIssued.
constexpr std::uint64_t kIssued = 1800000000;
constexpr std::uint64_t kExpires = kIssued + 7 * 86400;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

// Builds a pointer that passes, then lets edit change fields before it is wrapped. The digest is
// kShaA whatever the edit does, so a case that needs different bytes must set sha256 itself, as
// other_bytes does. Release id, release seq, digest and size must stay equal to those in
// manifest(), or its matching case fails.
VerifiedChannel pointer(std::function<void(Channel&)> edit = {}) {
  Channel c;
  c.format = 2;
  c.kind = "zav-channel";
  c.channel = "live";
  c.seq = 10;
  c.issued_unix = kIssued;
  c.expires_unix = kExpires;
  c.release_id = "1.0.0";
  c.release_seq = 5;
  c.manifest_sha256 = std::string(64, 'c');
  c.manifest_size = 1000;
  // Calling an empty std::function throws, so the default argument has to be tested first.
  if (edit) edit(c);
  return VerifiedChannel{c, kShaA, 251};
}

// Folds success and refusal into one string, so a single expected column can hold both.
std::string outcome(const std::expected<PointerAcceptance, ReleaseError>& r) {
  if (!r) return r.error().display();
  return *r == PointerAcceptance::New ? "new" : "same";
}

struct AcceptCase {
  const char* name;
  VerifiedChannel pointer;
  std::string followed;
  std::uint64_t now;
  // With nullopt there is no earlier pointer to compare with, so even seq 1 counts as new.
  std::optional<AcceptedPointer> accepted;
  std::string expected;
};

// The 300 s skew is inclusive: now = kExpires + 300 passes and kExpires + 301 is refused. The
// lifetime limit is inclusive too: 1800000000 + 2678400 = 1802678400 passes, 1802678401 does not.
// A future issue time is no ground for refusal: with now 30 days before kIssued, the expiry is 37
// days ahead, well inside the lead limit of 34214400 s, or 396 days.
TEST(AcceptPointer, ChannelLifetimeAndClock) {
  const std::string e = std::to_string(kExpires);
  const std::vector<AcceptCase> cases = {
      {"fresh", pointer(), "live", kIssued, std::nullopt, "new"},
      {"other channel", pointer(), "beta", kIssued, std::nullopt,
       "pointer names channel \"live\"; this install follows \"beta\""},
      {"letter case", pointer([](Channel& c) { c.channel = "Live"; }), "live", kIssued,
       std::nullopt, "pointer names channel \"Live\"; this install follows \"live\""},
      {"issued equals expires", pointer([](Channel& c) { c.expires_unix = c.issued_unix; }), "live",
       kIssued, std::nullopt,
       "pointer lifetime: issued 1800000000, expires 1800000000: issued must be before expires"},
      {"expires before issued", pointer([](Channel& c) { c.expires_unix = c.issued_unix - 1; }),
       "live", kIssued, std::nullopt,
       "pointer lifetime: issued 1800000000, expires 1799999999: issued must be before expires"},
      {"longest lifetime",
       pointer([](Channel& c) { c.expires_unix = c.issued_unix + MAX_POINTER_LIFETIME_SECS; }),
       "live", kIssued, std::nullopt, "new"},
      {"lifetime one second too long",
       pointer([](Channel& c) { c.expires_unix = c.issued_unix + MAX_POINTER_LIFETIME_SECS + 1; }),
       "live", kIssued, std::nullopt,
       "pointer lifetime: issued 1800000000, expires 1802678401: longer than "
       "MAX_POINTER_LIFETIME_SECS"},
      {"within the clock skew", pointer(), "live", kExpires + 300, std::nullopt, "new"},
      {"expired", pointer(), "live", kExpires + 301, std::nullopt,
       "pointer expired at " + e + " (now " + std::to_string(kExpires + 301) + ", skew 300 s)"},
      {"farthest lead", pointer(), "live", kExpires - MAX_POINTER_LEAD_SECS, std::nullopt, "new"},
      {"too far ahead", pointer(), "live", kExpires - MAX_POINTER_LEAD_SECS - 1, std::nullopt,
       "pointer expires at " + e + ", more than 34214400 s after now (" +
           std::to_string(kExpires - MAX_POINTER_LEAD_SECS - 1) + ")"},
      {"issued in the future", pointer(), "live", kIssued - 86400 * 30, std::nullopt, "new"},
      {"expiry at the largest value never expires", pointer([](Channel& c) {
         // Adding the 300 s skew to the largest expiry would wrap to 299 and make the pointer look
         // expired, so this case fails if the check is written that way. The lifetime is just 1000
         // s, which keeps that limit out of play.
         c.issued_unix = kMax - 1000;
         c.expires_unix = kMax;
       }),
       "live", kMax, std::nullopt, "new"},
      {"expiry at the largest value is too far ahead of a realistic now", pointer([](Channel& c) {
         c.issued_unix = kMax - 1000;
         c.expires_unix = kMax;
       }),
       "live", kIssued, std::nullopt,
       "pointer expires at 18446744073709551615, more than 34214400 s after now (1800000000)"},
      {"a clock at zero", pointer([](Channel& c) {
         // With now at 0, taking the lead from the clock would wrap below zero. The lifetime is
         // 86401 s and within its limit, so the lead check is the one that answers: 34214401 is
         // one second past 0 + 34214400.
         c.issued_unix = MAX_POINTER_LEAD_SECS - 86400;
         c.expires_unix = MAX_POINTER_LEAD_SECS + 1;
       }),
       "live", 0, std::nullopt, "pointer expires at 34214401, more than 34214400 s after now (0)"},
      // Time is judged before the sequence.
      {"expired and behind", pointer(), "live", kExpires + 301, AcceptedPointer{11, kShaA},
       "pointer expired at " + e + " (now " + std::to_string(kExpires + 301) + ", skew 300 s)"},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(accept_pointer(c.pointer, c.followed, c.now, c.accepted)), c.expected);
  }
}

TEST(AcceptPointer, SequenceAgainstTheAcceptedRecord) {
  const auto at = [](std::uint64_t seq) { return pointer([seq](Channel& c) { c.seq = seq; }); };
  VerifiedChannel other_bytes = at(10);
  other_bytes.sha256 = kShaB;
  // The digest counts just at an equal seq. Seq 11 over 10 is new although the digests differ, and
  // seq 9 is refused as below although they match.
  const std::vector<AcceptCase> cases = {
      {"no record", at(1), "live", kIssued, std::nullopt, "new"},
      {"higher", at(11), "live", kIssued, AcceptedPointer{10, kShaB}, "new"},
      {"same pointer", at(10), "live", kIssued, AcceptedPointer{10, kShaA}, "same"},
      {"equivocation", other_bytes, "live", kIssued, AcceptedPointer{10, kShaA},
       "pointer seq 10 equals the accepted seq with different bytes (equivocation)"},
      {"below", at(9), "live", kIssued, AcceptedPointer{10, kShaA},
       "pointer seq 9 is below the accepted seq 10"},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = accept_pointer(c.pointer, c.followed, c.now, c.accepted);
    EXPECT_EQ(outcome(result), c.expected);
  }
  // The table compares texts; the number is a separate part of the error and is checked here.
  // ASSERT_FALSE has to come first, since error() on an expected that holds a value is undefined.
  const auto below = accept_pointer(at(9), "live", kIssued, AcceptedPointer{10, kShaA});
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().number(), 19u);
  const auto equivocation =
      accept_pointer(other_bytes, "live", kIssued, AcceptedPointer{10, kShaA});
  ASSERT_FALSE(equivocation.has_value());
  EXPECT_EQ(equivocation.error().number(), 20u);
}

VerifiedManifest manifest(std::function<void(VerifiedManifest&)> edit = {}) {
  VerifiedManifest v;
  v.manifest.format = 2;
  v.manifest.kind = "zav-manifest";
  v.manifest.release_id = "1.0.0";
  v.manifest.release_seq = 5;
  v.manifest.platform = "windows-x86_64";
  // This is a lower bound for the launcher and equals its revision, the highest value that passes:
  // 4 is refused, 0 and 3 are fine.
  v.manifest.min_launcher = 3;
  v.sha256 = std::string(64, 'c');
  v.size = 1000;
  if (edit) edit(v);
  return v;
}

// Release id and seq are compared before the digest, and the digest before the size, so a case
// with two differences shows the earlier one: seq 6 with another digest reports the seq. Platform
// names must match letter for letter.
TEST(CheckManifestAgainstPointer, FirstDisagreementWins) {
  struct Case {
    const char* name;
    VerifiedManifest manifest;
    std::string expected;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"matching", manifest(), ""},
      {"other release seq, other digest", manifest([](VerifiedManifest& m) {
         m.manifest.release_seq = 6;
         m.sha256 = kShaB;
       }),
       "manifest does not match its pointer: manifest is 1.0.0 seq 6, pointer names 1.0.0 seq 5"},
      {"other release id", manifest([](VerifiedManifest& m) { m.manifest.release_id = "1.0.1"; }),
       "manifest does not match its pointer: manifest is 1.0.1 seq 5, pointer names 1.0.0 seq 5"},
      {"digest and size differ", manifest([](VerifiedManifest& m) {
         m.sha256 = kShaB;
         m.size = 999;
       }),
       "manifest does not match its pointer: manifest SHA-256 differs"},
      {"size differs", manifest([](VerifiedManifest& m) { m.size = 1001; }),
       "manifest does not match its pointer: manifest is 1001 bytes, pointer says 1000"},
      {"other platform", manifest([](VerifiedManifest& m) { m.manifest.platform = "windows-x86"; }),
       "platform \"windows-x86\"; this launcher is \"windows-x86_64\""},
      {"platform letter case",
       manifest([](VerifiedManifest& m) { m.manifest.platform = "Windows-x86_64"; }),
       "platform \"Windows-x86_64\"; this launcher is \"windows-x86_64\""},
      {"launcher too old", manifest([](VerifiedManifest& m) { m.manifest.min_launcher = 4; }),
       "release needs launcher revision 4; this is revision 3"},
      {"older minimum", manifest([](VerifiedManifest& m) { m.manifest.min_launcher = 0; }), ""},
  };
  const VerifiedChannel p = pointer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check_manifest_against_pointer(c.manifest, p, LAUNCHER_REVISION);
    EXPECT_EQ(result.has_value() ? "" : result.error().display(), c.expected);
  }
}

}  // namespace
}  // namespace zav_release
