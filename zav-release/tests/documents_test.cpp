/*
 * Tests the verification of signed channel and manifest documents from the signature to the last
 * byte check. A document is built from a good record, changed in one respect, signed with a key
 * made for the suite, and verified; the outcome is then compared as text. Because the signature
 * and its trusted comment are made anew for the altered bytes, a case reaches the stage it is
 * about. Several cases carry two faults, and the one reported shows which stage runs first:
 * signature and comment, format, kind, strict read, field rules, canonical form.
 */
#include "zav-release/documents.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zav-release/json_record.h"
#include "zav-release/object_store.h"
#include "zav-release/tests/test_support.h"

namespace zav_release {
namespace {

// Folds success and failure into one string, so a table needs a single `expected` column and
// "(passes)" stands for success.
std::string error_text(const auto& result) {
  return result.has_value() ? std::string("(passes)") : result.error().display();
}

// Satisfies every channel rule, so a test that edits one field has one fault. `seq` and
// `release_seq` differ (8 and 5), and a mix-up of the two would show in the trusted comment.
Channel good_channel() {
  Channel c;
  c.format = 2;
  c.kind = "zav-channel";
  c.channel = "live";
  c.seq = 8;
  c.issued_unix = 1800000000;
  c.expires_unix = 1800604800;
  c.release_id = "1.0.0";
  c.release_seq = 5;
  c.manifest_sha256 = sha256_hex("manifest");
  c.manifest_size = 1000;
  return c;
}

// The digest is well formed but the same for any path; verification of a manifest has no file
// contents to compare it with.
FileEntry entry(std::string path, std::uint64_t size = 1) {
  return FileEntry{std::move(path), size, sha256_hex("content")};
}

// The list must already be in ascending byte order and contain `exe`, or the manifest breaks a
// rule. Totals are computed from the list, so cases that pass their own files need not care about
// them, while an edit made afterwards leaves them as they were.
Manifest good_manifest(std::vector<FileEntry> files = {entry("bin/Game.exe"), entry("data/a.pak")},
                       std::string exe = "bin/Game.exe") {
  Manifest m;
  m.format = 2;
  m.kind = "zav-manifest";
  m.release_id = "1.0.0";
  m.release_seq = 5;
  m.platform = "windows-x86_64";
  m.created_unix = 1800000000;
  m.min_launcher = 3;
  m.entry = std::move(exe);
  m.record_sha256 = sha256_hex("record");
  m.files = std::move(files);
  // Counts m.files and not `files`, which has been moved from by now.
  m.totals.files = m.files.size();
  for (const FileEntry& f : m.files) m.totals.bytes += f.size;
  return m;
}

// Making a signer and parsing its key happens once for the suite. The tests share both and only
// use them to sign and verify, so their order does not matter.
class Documents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signer_ = std::make_unique<test_support::MinisignSigner>();
    // The public key takes the same road as a real one, through its text form, so signing and
    // parsing are matched here before a test runs.
    auto key = parse_public_key_text(signer_->public_key_text());
    ASSERT_TRUE(key.has_value());
    key_ = std::make_unique<TrustedKey>(*key);
  }
  static void TearDownTestSuite() {
    // Releases the pair when the suite ends and does not leave it to the destruction of static
    // objects.
    key_.reset();
    signer_.reset();
  }

  // Signs the bytes with the comment the document needs for `id` and `seq`.
  static std::string sign(std::string_view doc, std::string_view kind, std::string_view id,
                          std::uint64_t seq) {
    // For the good channel this gives "zav/1 channel live 8 " followed by the digest of the bytes.
    // The digest is taken from `doc` as given, so even a malformed document gets a comment that
    // fits it.
    return signer_->sign(doc, "zav/1 " + std::string(kind) + " " + std::string(id) + " " +
                                  std::to_string(seq) + " " + sha256_hex(doc));
  }

  // The default id and seq are those of good_channel(). A test that changes either in the document
  // must pass the new value, or it gets a comment mismatch.
  static std::string check_channel_bytes(const std::string& doc, std::string_view id = "live",
                                         std::uint64_t seq = 8) {
    return error_text(verify_channel(*key_, doc, sign(doc, "channel", id, seq)));
  }
  static std::string check_channel(const Channel& c) {
    // Takes id and seq from the record itself, so the trusted comment agrees even for a bad value
    // such as seq 0 and the field rule gets to speak.
    return check_channel_bytes(canonical_json(c), c.channel, c.seq);
  }
  // The defaults match good_manifest(), whose comment carries the release id and the release seq.
  static std::string check_manifest_bytes(const std::string& doc, std::string_view id = "1.0.0",
                                          std::uint64_t seq = 5) {
    return error_text(verify_manifest(*key_, doc, sign(doc, "manifest", id, seq)));
  }
  static std::string check_manifest(const Manifest& m) {
    return check_manifest_bytes(canonical_json(m), m.release_id, m.release_seq);
  }

  static inline std::unique_ptr<test_support::MinisignSigner> signer_;
  static inline std::unique_ptr<TrustedKey> key_;
};

TEST_F(Documents, AGoodChannelVerifies) {
  const std::string doc = canonical_json(good_channel());
  // The digest and size in the result must describe the exact bytes that were signed.
  const auto v = verify_channel(*key_, doc, sign(doc, "channel", "live", 8));
  ASSERT_TRUE(v.has_value()) << error_text(v);
  EXPECT_EQ(v->channel, good_channel());
  EXPECT_EQ(v->sha256, sha256_hex(doc));
  EXPECT_EQ(v->size, doc.size());
}

// Cases with two faults fix the order of the stages. Format 3 with a wrong kind reports the
// format, and format 3 with an undeclared field does too, so a later format can change its fields
// and still be named properly.
TEST_F(Documents, ChannelStagesInOrder) {
  const std::string good = canonical_json(good_channel());
  struct Case {
    const char* name;
    std::string doc;
    std::string id;
    std::uint64_t seq;
    std::string expected;
  };
  // Everything after the kind, so that a case can put another head in front. The search text
  // starts with a comma and a quote and so does not match inside "zav-channel".
  const std::string tail = good.substr(good.find(",\"channel\""));
  // In the two comment cases the document is good and the signature is real; only the id or seq in
  // the comment is off. The expected text is built from the fields read from the document.
  const std::vector<Case> cases = {
      {"format 3 with unknown fields", R"({"format":3,"kind":"zav-channel","next":[1]})", "live", 8,
       "unsupported format 3; this build reads format 2"},
      {"format 3, wrong kind", R"({"format":3,"kind":"zav-manifest"})", "live", 8,
       "unsupported format 3; this build reads format 2"},
      {"manifest kind", "{\"format\":2,\"kind\":\"zav-manifest\"" + tail, "live", 8,
       "kind is \"zav-manifest\"; expected \"zav-channel\""},
      {"undeclared field", good.substr(0, good.size() - 1) + ",\"extra\":1}", "live", 8,
       "strict parse failed: "},
      {"format 2.0", "{\"format\":2.0,\"kind\":\"zav-channel\"" + tail, "live", 8,
       "strict parse failed: "},
      {"comment names seq 7", good, "live", 7,
       "trusted comment mismatch: signed \"zav/1 channel live 7 " + sha256_hex(good) +
           "\", expected \"zav/1 channel live 8 " + sha256_hex(good) + "\""},
      {"comment names another channel", good, "beta", 8,
       "trusted comment mismatch: signed \"zav/1 channel beta 8 " + sha256_hex(good) +
           "\", expected \"zav/1 channel live 8 " + sha256_hex(good) + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = check_channel_bytes(c.doc, c.id, c.seq);
    // An expectation that ends in ": " is a prefix. The reader's own message follows it, and that
    // wording is tested with the reader.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(shown.starts_with(c.expected)) << shown;
    } else {
      EXPECT_EQ(shown, c.expected);
    }
  }
  // The gate reports a format beyond 32 bits in full.
  const std::string wide = R"({"format":4294967296,"kind":"zav-channel"})";
  EXPECT_EQ(check_channel_bytes(wide), "unsupported format 4294967296; this build reads format 2");
}

TEST_F(Documents, ChannelFieldRules) {
  // Edits a fresh copy, so no case sees another's change.
  auto with = [](std::function<void(Channel&)> edit) {
    Channel c = good_channel();
    edit(c);
    return c;
  };
  struct Case {
    const char* name;
    Channel channel;
    std::string expected;
  };
  // Limits are tested on both sides. The channel pattern allows 1 + 15 = 16 characters, so 17
  // fail; release ids pass at 24 bytes and fail at 25; MAX_SEQ is 9007199254740991, and one more
  // is refused with the number in the message. A size at MAX_MANIFEST_BYTES still passes.
  const std::vector<Case> cases = {
      {"Live", with([](Channel& c) { c.channel = "Live"; }),
       "field channel: does not match ^[a-z][a-z0-9-]{0,15}$"},
      {"17-byte channel", with([](Channel& c) { c.channel = "abcdefghijklmnopq"; }),
       "field channel: does not match ^[a-z][a-z0-9-]{0,15}$"},
      {"seq 0", with([](Channel& c) { c.seq = 0; }), "field seq: 0 is outside 1..=2^53-1"},
      {"seq 2^53", with([](Channel& c) { c.seq = MAX_SEQ + 1; }),
       "field seq: 9007199254740992 is outside 1..=2^53-1"},
      {"seq 1", with([](Channel& c) { c.seq = 1; }), "(passes)"},
      {"seq 2^53-1", with([](Channel& c) { c.seq = MAX_SEQ; }), "(passes)"},
      {"release id -beta", with([](Channel& c) { c.release_id = "-beta"; }),
       "field release_id: does not match the release id rule"},
      {"release id beta.", with([](Channel& c) { c.release_id = "beta."; }),
       "field release_id: does not match the release id rule"},
      {"release id Beta", with([](Channel& c) { c.release_id = "Beta"; }),
       "field release_id: does not match the release id rule"},
      {"release id of 25 bytes", with([](Channel& c) { c.release_id = std::string(25, 'a'); }),
       "field release_id: does not match the release id rule"},
      {"empty release id", with([](Channel& c) { c.release_id = ""; }),
       "field release_id: does not match the release id rule"},
      {"release id of 24 bytes", with([](Channel& c) { c.release_id = std::string(24, 'a'); }),
       "(passes)"},
      {"release id rel_2024.01", with([](Channel& c) { c.release_id = "rel_2024.01"; }),
       "(passes)"},
      {"release seq 0", with([](Channel& c) { c.release_seq = 0; }),
       "field release_seq: 0 is outside 1..=2^53-1"},
      {"upper-case digest", with([](Channel& c) { c.manifest_sha256 = std::string(64, 'A'); }),
       "field manifest_sha256: must be 64 lowercase hex digits"},
      {"manifest size 0", with([](Channel& c) { c.manifest_size = 0; }),
       "field manifest_size: outside 1..=MAX_MANIFEST_BYTES"},
      {"manifest size above the limit",
       with([](Channel& c) { c.manifest_size = MAX_MANIFEST_BYTES + 1; }),
       "field manifest_size: outside 1..=MAX_MANIFEST_BYTES"},
      {"manifest size 1", with([](Channel& c) { c.manifest_size = 1; }), "(passes)"},
      {"manifest size at the limit", with([](Channel& c) { c.manifest_size = MAX_MANIFEST_BYTES; }),
       "(passes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_channel(c.channel), c.expected);
  }
}

// The six documents all decode to the good channel, so the field rules pass and only the
// comparison with the canonical bytes can refuse them.
TEST_F(Documents, NonCanonicalBytesAreRefusedLast) {
  const std::string good = canonical_json(good_channel());
  std::string spaced = good;
  // The first colon follows "format", so the text becomes {"format": 2 and nothing else changes.
  spaced.replace(spaced.find(":"), 1, ": ");
  std::string reordered = good;
  reordered.replace(1, std::string("\"format\":2,\"kind\":\"zav-channel\"").size(),
                    "\"kind\":\"zav-channel\",\"format\":2");
  std::string escaped_letter = good;
  escaped_letter.replace(escaped_letter.find("\"live\""), 6, "\"\\u006cive\"");
  const Channel c = good_channel();
  // The strict reader takes a record as a plain list of its values, in declaration order. The
  // writer never produces that form, hence the refusal.
  const std::string array_form =
      "[2,\"zav-channel\",\"live\",8,1800000000,1800604800,\"1.0.0\",5,\"" + c.manifest_sha256 +
      "\",1000]";
  for (const std::string& doc :
       {good + "\n", " " + good, spaced, reordered, escaped_letter, array_form}) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(check_channel_bytes(doc), "document bytes are not in canonical form");
  }
  // Field rules come before the byte test.
  Channel bad = good_channel();
  // Two faults at once: the seq is out of range and a newline trails. The comment is signed with
  // seq 0 to match, so the first fault reported is the field's.
  bad.seq = 0;
  EXPECT_EQ(check_channel_bytes(canonical_json(bad) + "\n", "live", 0),
            "field seq: 0 is outside 1..=2^53-1");
}

TEST_F(Documents, AGoodManifestVerifies) {
  const Manifest m = good_manifest();
  const std::string doc = canonical_json(m);
  // The comment of a manifest names the release: id "1.0.0" and seq 5, as in the record.
  const auto v = verify_manifest(*key_, doc, sign(doc, "manifest", "1.0.0", 5));
  ASSERT_TRUE(v.has_value()) << error_text(v);
  EXPECT_EQ(v->manifest, m);
  EXPECT_EQ(v->sha256, sha256_hex(doc));
  EXPECT_EQ(v->size, doc.size());
}

TEST_F(Documents, ManifestFieldAndFileRules) {
  auto with = [](std::function<void(Manifest&)> edit) {
    Manifest m = good_manifest();
    edit(m);
    return m;
  };
  const std::string sha = sha256_hex("content");
  // One file of 4294967296 bytes is the largest allowed, and sixteen of them make 68719476736,
  // which still passes. The seventeenth brings the sum to 73014444032, the number in the expected
  // message.
  std::vector<FileEntry> sixteen(16, entry("", 4294967296));
  // Starting at 10 keeps the numbers two digits long, so f10 to f25 ascend by bytes as well; "f9"
  // would sort after "f10".
  for (int i = 0; i < 16; ++i) sixteen[i].path = "f" + std::to_string(10 + i) + ".exe";
  std::vector<FileEntry> seventeen = sixteen;
  // "f26.exe" sorts after "f25.exe", so the total is the only rule this list breaks.
  seventeen.push_back(entry("f26.exe", 4294967296));

  struct Case {
    const char* name;
    Manifest manifest;
    std::string expected;
  };
  // Sorting is by bytes, so "A.txt" (0x41) belongs before "a.txt" (0x61), and in the right order
  // the pair still fails for colliding under case folding. "a.exe" sits between the two, so
  // comparing neighbours alone would miss it. The entry's .exe suffix ignores letter case, but its
  // match against the listed paths does not. "exe" is shorter than the suffix itself and must be
  // refused cleanly.
  const std::vector<Case> cases = {
      {"release id", with([](Manifest& m) { m.release_id = "Beta"; }),
       "field release_id: does not match the release id rule"},
      {"release seq", with([](Manifest& m) { m.release_seq = MAX_SEQ + 1; }),
       "field release_seq: 9007199254740992 is outside 1..=2^53-1"},
      {"platform", with([](Manifest& m) { m.platform = "Windows"; }),
       "field platform: must match ^[a-z0-9_-]{1,32}$"},
      {"other platform passes here", with([](Manifest& m) { m.platform = "windows-x86"; }),
       "(passes)"},
      {"record sha", with([](Manifest& m) { m.record_sha256 = "abc"; }),
       "field record_sha256: must be 64 lowercase hex digits"},
      {"bad path", good_manifest({entry("bin/Game.exe"), entry("data/../x")}),
       "path \"data/../x\": '.' or '..' segment"},
      {"largest file", good_manifest({entry("bin/Game.exe", 4294967296)}), "(passes)"},
      {"file too large", good_manifest({entry("bin/Game.exe", 4294967297)}),
       "path \"bin/Game.exe\": size above MAX_FILE_BYTES"},
      {"file sha", with([](Manifest& m) { m.files[1].sha256 = std::string(64, 'F'); }),
       "path \"data/a.pak\": sha256 must be 64 lowercase hex digits"},
      {"same path twice", good_manifest({entry("bin/Game.exe"), entry("bin/Game.exe")}),
       "path \"bin/Game.exe\": files not sorted strictly ascending by path bytes"},
      {"a.txt then A.txt", good_manifest({entry("a.exe"), entry("a.txt"), entry("A.txt")}, "a.exe"),
       "path \"A.txt\": files not sorted strictly ascending by path bytes"},
      {"A.txt then a.txt", good_manifest({entry("A.txt"), entry("a.exe"), entry("a.txt")}, "a.exe"),
       "paths collide under case folding: \"A.txt\" and \"a.txt\""},
      {"declared totals differ", with([](Manifest& m) { m.totals.files = 3; }),
       "totals: declared 3 files / 2 bytes, listed 2 / 2"},
      {"declared bytes differ", with([](Manifest& m) { m.totals.bytes = 7; }),
       "totals: declared 2 files / 7 bytes, listed 2 / 2"},
      {"sum at the limit", good_manifest(sixteen, "f10.exe"), "(passes)"},
      {"sum above the limit", good_manifest(seventeen, "f10.exe"),
       "totals: 73014444032 bytes above MAX_TOTAL_BYTES"},
      {"entry in other letter case passes the suffix rule",
       good_manifest({entry("bin/Game.EXE")}, "bin/Game.EXE"), "(passes)"},
      {"entry not ending in .exe", with([](Manifest& m) { m.entry = "data/a.pak"; }),
       "field entry: must end in .exe"},
      {"short entry", with([](Manifest& m) { m.entry = "exe"; }), "field entry: must end in .exe"},
      {"entry differs in case", with([](Manifest& m) { m.entry = "bin/game.exe"; }),
       "field entry: is not one of files[].path"},
      {"no files", good_manifest({}, "a.exe"), "field entry: is not one of files[].path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comment is signed from the manifest's own id and seq, bad ones included, so a mismatch
    // there cannot hide the rule under test.
    EXPECT_EQ(check_manifest(c.manifest), c.expected);
  }
}

TEST_F(Documents, TooManyFilesIsRefusedBeforeAnyEntry) {
  // 200001 entries whose paths would each fail: the count is tested first.
  Manifest m = good_manifest();
  m.files.assign(MAX_MANIFEST_FILES + 1, FileEntry{"", 0, ""});
  // Declared and listed counts agree, so the refusal can only come from the limit on the number of
  // files.
  m.totals = Totals{m.files.size(), 0};
  EXPECT_EQ(check_manifest(m), "totals: more than 200000 files");
}

TEST_F(Documents, SignatureAndGateRunBeforeTheRead) {
  const std::string doc = canonical_json(good_manifest());
  // A manifest signed as a channel pointer.
  EXPECT_EQ(error_text(verify_manifest(*key_, doc, sign(doc, "channel", "1.0.0", 5))),
            "trusted comment mismatch: signed \"zav/1 channel 1.0.0 5 " + sha256_hex(doc) +
                "\", expected \"zav/1 manifest <id> <seq> " + sha256_hex(doc) + "\"");
  // A channel pointer offered as a manifest, correctly signed as one.
  const std::string pointer = canonical_json(good_channel());
  // The comment says manifest and fits the bytes, so the signature stage is content. It is the
  // `kind` inside the document that gives it away.
  EXPECT_EQ(check_manifest_bytes(pointer, "live", 8),
            "kind is \"zav-channel\"; expected \"zav-manifest\"");
  // Garbage under a good signature is a parse failure.
  EXPECT_TRUE(check_manifest_bytes("{\"format\":2,").starts_with("strict parse failed: "));
  // Another key's signature is never parsed further.
  EXPECT_EQ(
      error_text(verify_manifest(*key_, "not json", signer_->sign("not json", "x", {}, "other"))),
      "signature rejected: unexpected key id");
}

}  // namespace
}  // namespace zav_release
