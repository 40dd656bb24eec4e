/*
 * Pins the JSON text of the launcher's state and how strictly it is read back. canonical_json
 * turns a State into one exact string, and read_strict parses text into whichever type is asked
 * for: the full State, or the smaller StateProbe and Floor, which pass over unknown keys at the
 * top level. Most cases take the canonical text of sample_state() and change one piece of it. The
 * rest cover the helpers that change, look up and prune version entries and those that build
 * report values.
 */
#include "zav-launcher/state/state_document.h"

#include <gtest/gtest.h>

namespace zav_launcher {
namespace {

using zav_release::read_strict;

// 64 characters, the length of a SHA-256 in hexadecimal.
const std::string kHash(64, 'a');

// Leaves the CA certificate, the trust origin and the bad manifests unset, so the canonical text
// shows how absent values are written.
State sample_state() {
  State s;
  s.channel = "live";
  s.base_url = "https://cdn.example/";
  s.public_key = "RWSAIFtuIcqhvGtjiCmWtYwgDB/zS5pEtGlZVzhzsJxqp170CAavZBJ5";
  s.client_args = {"-windowed"};
  s.registry_key = "Software\\Tarvenholt";
  s.accepted = AcceptedState{7, kHash};
  s.active = "10";
  s.fallback = "9";
  s.versions["9"] = {kHash, VersionStatus::kGood};
  s.versions["10"] = {kHash, VersionStatus::kComplete};
  return s;
}

TEST(StateDocumentTest, CanonicalFormHasEveryKeyInOrderAndRoundTrips) {
  State s = sample_state();
  const std::string bytes = canonical_json(s);
  // Unset values appear as null and an empty list as [], so no key is left out. Version ids sort
  // as text: "10" comes before "9", although "9" was added first.
  EXPECT_EQ(bytes,
            "{\"format\":2,\"channel\":\"live\",\"base_url\":\"https://cdn.example/\","
            "\"public_key\":\"RWSAIFtuIcqhvGtjiCmWtYwgDB/zS5pEtGlZVzhzsJxqp170CAavZBJ5\","
            "\"ca_cert\":null,\"client_args\":[\"-windowed\"],\"registry_key\":"
            "\"Software\\\\Tarvenholt\",\"accepted\":{\"seq\":7,\"sha256\":\"" +
                kHash +
                "\"},\"trust_origin\":null,\"active\":\"10\",\"fallback\":\"9\","
                "\"bad_manifests\":[],\"versions\":{\"10\":{\"manifest_sha256\":\"" +
                kHash + "\",\"status\":\"complete\"},\"9\":{\"manifest_sha256\":\"" + kHash +
                "\",\"status\":\"good\"}}}");
  auto read = read_strict<State>(bytes);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, s);
}

TEST(StateDocumentTest, ReaderRefusals) {
  const std::string good = canonical_json(sample_state());
  // Changes the first match only. A piece that is not found makes replace throw, so a misspelt
  // case cannot pass unnoticed.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string bytes = good;
    bytes.replace(bytes.find(from), from.size(), to);
    return bytes;
  };
  // 4294967296 is 2 to the power 32, one more than 32 unsigned bits can hold. The other rows have
  // a wrong type, a negative count, an unknown status, an unknown or repeated key, or a required
  // key left out; the last one shows that the nested "accepted" object refuses unknown keys too.
  const std::string refused[] = {
      with("\"format\":2", "\"format\":2.0"),
      with("\"format\":2", "\"format\":\"2\""),
      with("\"format\":2", "\"format\":4294967296"),
      with("\"seq\":7", "\"seq\":-1"),
      with("\"status\":\"good\"", "\"status\":\"great\""),
      with("\"status\":\"good\"", "\"status\":1"),
      with("\"format\":2,", "\"format\":2,\"extra\":1,"),
      with("\"format\":2,", "\"format\":2,\"format\":2,"),
      with("\"channel\":\"live\",", ""),
      with("\"seq\":7,", "\"seq\":7,\"more\":0,"),
  };
  for (const auto& bytes : refused) {
    EXPECT_FALSE(read_strict<State>(bytes).has_value()) << bytes;
  }
  auto status = read_strict<State>(with("\"status\":\"good\"", "\"status\":true"));
  ASSERT_FALSE(status.has_value());
  // Only a fragment of the message is compared, so the rest of its wording may change.
  EXPECT_NE(status.error().message.find("variant identifier"), std::string::npos);
  auto unknown = read_strict<State>(with("\"format\":2,", "\"format\":2,\"x\":1,"));
  EXPECT_NE(unknown.error().message.find("struct State"), std::string::npos);
}

TEST(StateDocumentTest, OptionalKeysMayBeAbsentAndTheTaggedStatusIsRead) {
  std::string bytes = canonical_json(sample_state());
  // 14 is the length of "active":"10", with its quotes and comma, and the 15 below is that of
  // "status":"good".
  bytes.replace(bytes.find("\"active\":\"10\","), 14, "");
  bytes.replace(bytes.find("\"status\":\"good\""), 15, "\"status\":{\"good\":null}");
  auto read = read_strict<State>(bytes);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_FALSE(read->active.has_value());
  EXPECT_EQ(read->versions.at("9").status, VersionStatus::kGood);
  EXPECT_NE(canonical_json(*read), bytes);  // such a document is not canonical
}

TEST(StateDocumentTest, ProbeAndFloorAreLenientAboutOtherKeys) {
  // An unknown nested key, a foreign format number and many missing keys: State would refuse this,
  // but the probe needs the format alone and the floor just the few keys given here.
  const std::string doc =
      "{\"z\":{\"nested\":[1,{\"a\":null}]},\"format\":7,\"channel\":\"live\","
      "\"base_url\":\"https://x/\",\"public_key\":\"k\",\"accepted\":{\"seq\":3,\"sha256\":\"h\"}}";
  auto probe = read_strict<StateProbe>(doc);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->format, 7u);
  auto floor = read_strict<Floor>(doc);
  ASSERT_TRUE(floor.has_value()) << floor.error().text();
  EXPECT_EQ(floor->accepted, (AcceptedState{3, "h"}));
  EXPECT_FALSE(floor->trust_origin.has_value());

  std::string strict_inside = doc;
  // The leniency ends at the top level: an unknown key inside "accepted" is still refused.
  strict_inside.replace(strict_inside.find("\"seq\":3"), 7, "\"seq\":3,\"x\":1");
  EXPECT_FALSE(read_strict<Floor>(strict_inside).has_value());
}

TEST(StateDocumentTest, VersionMapHelpers) {
  State s = sample_state();
  s.versions["8"] = {kHash, VersionStatus::kBad};
  s.versions["11"] = {kHash, VersionStatus::kGood};
  set_version_status(s, "10", VersionStatus::kGood);
  // Setting the status of an unknown id adds no entry, hence the count of 4 below.
  set_version_status(s, "missing", VersionStatus::kBad);
  EXPECT_EQ(version_status(s, "10"), VersionStatus::kGood);
  EXPECT_EQ(version_status(s, "missing"), std::nullopt);
  EXPECT_EQ(s.versions.size(), 4u);

  s.versions["9"].status = VersionStatus::kBad;
  // Kept are the active 10, the fallback 9 and the id passed in, 8. The status plays no part: 8
  // and 9 are bad and stay, while 11 is good and goes.
  prune_version_entries(s, "8");
  EXPECT_EQ(s.versions.size(), 3u);  // 11 goes; the bad fallback 9 stays
  EXPECT_TRUE(s.versions.contains("9"));
  EXPECT_TRUE(s.versions.contains("8"));

  s.active.reset();
  s.fallback.reset();
  // With no active, no fallback and no id to keep, nothing protects an entry.
  prune_version_entries(s, std::nullopt);
  EXPECT_TRUE(s.versions.empty());
}

TEST(StateDocumentTest, StatusReportValues) {
  const State s = sample_state();
  EXPECT_EQ(accepted_value(*s.accepted).dump(), "{\"seq\":7,\"sha256\":\"" + kHash + "\"}");
  EXPECT_EQ(versions_value(s)["10"]["status"], "complete");
  EXPECT_EQ(version_status_value(VersionStatus::kRepairing), "repairing");
  // The list keeps the order given and is not sorted.
  EXPECT_EQ(string_list_value({"b", "a"}).dump(), "[\"b\",\"a\"]");
}

}  // namespace
}  // namespace zav_launcher
