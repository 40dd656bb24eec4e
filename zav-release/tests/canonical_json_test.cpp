/*
 * Checks the canonical JSON writer and the comparison that tells whether given bytes are exactly
 * what it would write. Hand-written cases fix the escapes, the field order, the nulls and the map
 * order, and a channel altered in small ways shows that text can read well and still not be
 * canonical. The last test writes random records twice, with our writer and with
 * nlohmann::ordered_json, passes the second form through a Python script and compares the results
 * line by line. Doc and Entry reach the library through the field tables and the read_value and
 * write_value overloads declared beside them.
 */
#include "zav-release/canonical_json.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>

#include "testkit/cpp/system_python.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-release/json_record.h"
#include "zav-release/records.h"

namespace zav_release {
namespace {

// The writer appends to a string, so starting from an empty one leaves just the quoted text to
// compare.
std::string canonical_string(std::string_view text) {
  std::string out;
  append_canonical_string(out, text);
  return out;
}

TEST(CanonicalJson, EscapesOnlyWhatItMust) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"a/b", R"("a/b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_string(c.in), c.out);
}

TEST(CanonicalJson, RecordsInDeclarationOrder) {
  EXPECT_EQ(canonical_json(Totals{2, 300}), R"({"files":2,"bytes":300})");
  // 18446744073709551615 is the largest 64-bit value. It must come out digit for digit; a writer
  // that went through a double would round it to 18446744073709551616.
  const Channel c{2, "zav-channel", "live", 0, 1, 18446744073709551615u, "r", 3, "h", 4};
  EXPECT_EQ(canonical_json(c),
            R"({"format":2,"kind":"zav-channel","channel":"live","seq":0,"issued_unix":1,)"
            R"("expires_unix":18446744073709551615,"release_id":"r","release_seq":3,)"
            R"("manifest_sha256":"h","manifest_size":4})");
  Manifest m{2, "zav-manifest", "r", 1, "windows-x86_64", 5, 1, "a", "h", {0, 0}, {}};
  EXPECT_EQ(canonical_json(m),
            R"({"format":2,"kind":"zav-manifest","release_id":"r","release_seq":1,)"
            R"("platform":"windows-x86_64","created_unix":5,"min_launcher":1,"entry":"a",)"
            R"("record_sha256":"h","totals":{"files":0,"bytes":0},"files":[]})");
  // Lists are not sorted by the writer, unlike map keys, so "b" stays ahead of "a".
  m.files = {{"b", 1, "x"}, {"a", 2, "y"}};  // written in the order held
  EXPECT_TRUE(canonical_json(m).ends_with(
      R"("files":[{"path":"b","size":1,"sha256":"x"},{"path":"a","size":2,"sha256":"y"}]})"));
}

// A record shaped like the installation's state: optional values, lists of
// texts and a map of nested records.
struct Entry {
  std::string hash;
  std::uint32_t n = 0;
  bool operator==(const Entry&) const = default;
};
struct Doc {
  std::uint32_t format = 0;
  std::optional<std::string> note;
  std::vector<std::string> list;
  std::optional<Entry> entry;
  std::map<std::string, Entry> map;
  bool flag = false;
  bool operator==(const Doc&) const = default;
};
// The order of a table's rows is the order of the keys in the output, and the text is the key
// itself. Moving a row changes the canonical bytes.
constexpr JsonField<Entry> kEntryFields[] = {json_field<&Entry::hash>("hash"),
                                             json_field<&Entry::n>("n")};
// Presence::Optional bears on reading only: the key may be absent, and the member then keeps its
// default. The writer still puts the key out, as null for an empty std::optional or as false for
// `flag`.
constexpr JsonField<Doc> kDocFields[] = {
    json_field<&Doc::format>("format"), json_field<&Doc::note>("note", Presence::Optional),
    json_field<&Doc::list>("list"),     json_field<&Doc::entry>("entry", Presence::Optional),
    json_field<&Doc::map>("map"),       json_field<&Doc::flag>("flag", Presence::Optional),
};
// A Doc holds Entry values in `entry` and `map`, so reading or writing a Doc needs the Entry pair
// as well. The text "struct Entry" or "struct Doc" is what error messages show as the record's
// name.
bool read_value(JsonReader& r, Entry& e) { return read_record(r, e, "struct Entry", kEntryFields); }
void write_value(CanonicalWriter& w, const Entry& e) { write_record(w, e, kEntryFields); }
bool read_value(JsonReader& r, Doc& d) { return read_record(r, d, "struct Doc", kDocFields); }
void write_value(CanonicalWriter& w, const Doc& d) { write_record(w, d, kDocFields); }

TEST(CanonicalJson, OptionalsAsNullAndMapsInByteOrder) {
  Doc d;
  d.format = 2;
  d.flag = true;
  // Byte order is not numeric order: "10" comes before "9" because '1' is 0x31 and '9' is 0x39.
  // "Z" (0x5A) follows, and the key that starts with 0xC3 is last.
  d.map = {{"9", {"a", 1}}, {"10", {"b", 2}}, {"\xC3\xA9", {"c", 3}}, {"Z", {"d", 4}}};
  const std::string bytes = canonical_json(d);
  // Keys in byte order; the last one is written as its UTF-8 bytes.
  EXPECT_EQ(bytes,
            R"({"format":2,"note":null,"list":[],"entry":null,"map":{"10":{"hash":"b","n":2},)"
            R"("9":{"hash":"a","n":1},"Z":{"hash":"d","n":4},")"
            "\xC3\xA9"
            R"(":{"hash":"c","n":3}},"flag":true})");
  // Reading the bytes back must give an equal Doc, so the nulls and the nested map lose nothing on
  // the way.
  const auto back = read_strict<Doc>(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);
  // An absent optional reads as none; written again it carries null, so the
  // shorter document is not canonical.
  const std::string short_doc = R"({"format":2,"list":["x"],"map":{}})";
  // `note`, `entry` and `flag` are absent here. Writing the result adds all three, which is why
  // the bytes differ though the read succeeds.
  const auto sparse = read_strict<Doc>(short_doc);
  ASSERT_TRUE(sparse) << sparse.error().text();
  EXPECT_EQ(sparse->note, std::nullopt);
  EXPECT_FALSE(is_canonical(short_doc, *sparse));
  EXPECT_EQ(canonical_json(*sparse),
            R"({"format":2,"note":null,"list":["x"],"entry":null,"map":{},"flag":false})");
  // `entry` and `flag` are absent too but are marked Optional, so the fault falls on `list`. An
  // empty list has to be written as [] and cannot be left out.
  const auto missing = read_strict<Doc>(R"({"format":2,"note":null,"map":{}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, R"(missing key "list" in struct Doc)");
}

// The base document is itself canonical, so in the table below a verdict of false comes from the
// one edit made. The slash in "r-1/0" is there for the case that writes it as \/.
const std::string kChannel =
    R"({"format":2,"kind":"zav-channel","channel":"live","seq":7,"issued_unix":1700000000,)"
    R"("expires_unix":1700086400,"release_id":"r-1/0","release_seq":3,)"
    R"("manifest_sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("manifest_size":1234})";

// Replaces the first occurrence only. If `from` is not found the expectation fails and names it,
// so a mistyped case cannot pass as an unedited document.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  return s;
}

TEST(CanonicalBytesTest, OneAcceptedFormPerDocument) {
  const struct {
    std::string doc;
    bool canonical;
  } cases[] = {
      {kChannel, true},
      {kChannel + "\n", false},
      {" " + kChannel, false},
      {replaced(kChannel, R"("seq":7)", R"("seq": 7)"), false},
      {replaced(kChannel, R"("seq":7,)", R"("seq":7, )"), false},
      {replaced(kChannel, R"("kind":"zav-channel","channel":"live")",
                R"("channel":"live","kind":"zav-channel")"),
       false},
      {replaced(kChannel, R"("live")", R"("\u006cive")"), false},
      {replaced(kChannel, R"(r-1/0)", R"(r-1\/0)"), false},
      {replaced(kChannel, R"("live")", R"("a\tb")"), true},
      {replaced(kChannel, R"("live")", R"("a\u0009b")"), false},
      {replaced(kChannel, R"("live")", R"("a\u001fb")"), true},
      {replaced(kChannel, R"("live")", R"("a\u001Fb")"), false},
      {replaced(kChannel, R"("live")", "\"a\x7f\""), true},
      {replaced(kChannel, R"("live")", R"("a\u007f")"), false},
      {replaced(kChannel, R"("live")", "\"\xC3\xA9\""), true},
      {replaced(kChannel, R"("live")", R"("\u00e9")"), false},
      {R"([2,"zav-channel","live",7,1700000000,1700086400,"r-1/0",3,"h",1234])", false},
  };
  for (const auto& c : cases) {
    const auto channel = read_strict<Channel>(c.doc);
    // A failed read must stop the test here, since the next lines dereference the channel.
    ASSERT_TRUE(channel) << c.doc << "\n" << channel.error().text();
    const auto result = check_canonical(c.doc, *channel);
    EXPECT_EQ(result.has_value(), c.canonical) << c.doc;
    if (!result) {
      EXPECT_EQ(result.error(), ReleaseError(ReleaseError::NotCanonical{}));
    }
    // Writing the whole text and comparing it must give the same verdict as check_canonical, so
    // the two routes cannot drift apart.
    EXPECT_EQ(canonical_json(*channel) == c.doc, c.canonical) << c.doc;
  }
}

TEST(CanonicalBytesTest, ComparesLargeDocumentsPieceByPiece) {
  Manifest m{2, "zav-manifest", "r", 1, "windows-x86_64", 5, 1, "f0", "h", {}, {}};
  // An entry takes more than 100 bytes, so 5000 of them go well past the 300000 asserted below.
  // Numbering from 100000 keeps the paths equally long and in ascending order.
  for (int i = 0; i < 5000; ++i) {
    m.files.push_back({"dir/file" + std::to_string(100000 + i), static_cast<std::uint64_t>(i),
                       std::string(64, 'a')});
  }
  // The byte total of 0 does not match the listed sizes. That does not matter here: the canonical
  // test compares bytes with the writer's output and does not judge totals.
  m.totals = {m.files.size(), 0};
  const std::string bytes = canonical_json(m);
  ASSERT_GT(bytes.size(), 300000u);
  EXPECT_TRUE(is_canonical(bytes, m));
  // The offsets cover the first byte, one far inside and the last one, so a difference must be
  // noticed wherever it lies.
  for (const std::size_t at : {std::size_t{0}, std::size_t{70000}, bytes.size() - 1}) {
    std::string changed = bytes;
    // Flipping the lowest bit is sure to change the byte and keeps the length; the opening '{'
    // (0x7B) becomes 'z' (0x7A).
    changed[at] ^= 1;
    EXPECT_FALSE(is_canonical(changed, m)) << at;
  }
  // These four differ in length alone. The shortened ones agree with the writer for as long as
  // they last, so a comparison that stopped at the end of the input would wrongly accept them.
  EXPECT_FALSE(is_canonical(bytes + " ", m));
  EXPECT_FALSE(is_canonical(std::string_view(bytes).substr(0, bytes.size() - 1), m));
  EXPECT_FALSE(is_canonical(std::string_view(bytes).substr(0, 65536), m));
  EXPECT_FALSE(is_canonical("", m));
}

// ---- the independent oracle -------------------------------------------------

using TempDir = zav_testkit::TempDir;

// Random text over the characters whose escaping differs between writers:
// quotes, backslashes, the slash, every control byte, DEL, two- three- and
// four-byte UTF-8, and separators JavaScript-minded writers escape.
std::string random_text(std::mt19937_64& rng) {
  // Built once, on the first call. Each piece is a whole UTF-8 sequence, so any joining of them is
  // valid text. "u0041" matters when it lands after a backslash: the result looks like an escape,
  // and the writer must double the backslash.
  static const std::vector<std::string> kPieces = [] {
    std::vector<std::string> p = {"\"",
                                  "\\",
                                  "/",
                                  "\x7f",
                                  "a",
                                  "Z",
                                  "0",
                                  " ",
                                  "\xC3\xA9",
                                  "\xE4\xB8\xAD",
                                  "\xE2\x80\xA8",
                                  "\xE2\x80\xA9",
                                  "\xEF\xBB\xBF",
                                  "\xF0\x9F\x98\x80",
                                  "\xF4\x8F\xBF\xBF",
                                  "u0041",
                                  "\xC2\x80"};
    // The count-and-character constructor makes a one-byte string even for NUL.
    for (int c = 0; c < 0x20; ++c) p.emplace_back(1, static_cast<char>(c));
    return p;
  }();
  std::string s;
  // Between 0 and 11 pieces, so empty text turns up as well.
  const std::size_t n = rng() % 12;
  for (std::size_t i = 0; i < n; ++i) s += kPieces[rng() % kPieces.size()];
  return s;
}

// Half of the draws are an extreme, 0 or the largest 64-bit value, which uniform draws would
// hardly ever hit.
std::uint64_t random_number(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return 0;
    case 1:
      return 18446744073709551615u;
    case 2:
      return rng() % 1000;
    default:
      return rng();
  }
}

TEST(CanonicalJson, AgreesWithPythonJsonDumps) {
  const std::string python = zav_testkit::system_python();
  // A machine whose Python cannot import json skips the test; it does not fail it.
  if (std::system((python + " -c 'import json' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "no python3";
  // The fixed seed makes a failing value come back on the next run.
  std::mt19937_64 rng(20261214);
  std::vector<std::string> ours;
  std::ostringstream input;
  using Ordered = nlohmann::ordered_json;
  // A round adds three values, in the order channel, manifest, map, to both `ours` and `input`.
  // The index in a failure message therefore tells which it was: value 7 is the manifest of round
  // 2, as 7 = 3 * 2 + 1.
  for (int i = 0; i < 300; ++i) {
    // Braced initialisers are evaluated from left to right, so the draws fall to the fields in a
    // fixed order.
    Channel c{static_cast<std::uint32_t>(rng()),
              random_text(rng),
              random_text(rng),
              random_number(rng),
              random_number(rng),
              random_number(rng),
              random_text(rng),
              random_number(rng),
              random_text(rng),
              random_number(rng)};
    ours.push_back(canonical_json(c));
    // ordered_json keeps keys as inserted, where the plain json type would sort them. The
    // assignments must follow the declaration order of the record for the lines to match.
    Ordered j = Ordered::object();
    j["format"] = c.format;
    j["kind"] = c.kind;
    j["channel"] = c.channel;
    j["seq"] = c.seq;
    j["issued_unix"] = c.issued_unix;
    j["expires_unix"] = c.expires_unix;
    j["release_id"] = c.release_id;
    j["release_seq"] = c.release_seq;
    j["manifest_sha256"] = c.manifest_sha256;
    j["manifest_size"] = c.manifest_size;
    // dump() escapes newlines inside texts, so a value stays on one line and the script can work
    // line by line.
    input << j.dump() << "\n";

    Manifest m{static_cast<std::uint32_t>(rng()),
               random_text(rng),
               random_text(rng),
               random_number(rng),
               random_text(rng),
               random_number(rng),
               static_cast<std::uint32_t>(rng()),
               random_text(rng),
               random_text(rng),
               {random_number(rng), random_number(rng)},
               {}};
    for (std::size_t k = rng() % 4; k > 0; --k) {
      m.files.push_back({random_text(rng), random_number(rng), random_text(rng)});
    }
    ours.push_back(canonical_json(m));
    Ordered files = Ordered::array();
    for (const auto& f : m.files) {
      Ordered e = Ordered::object();
      e["path"] = f.path;
      e["size"] = f.size;
      e["sha256"] = f.sha256;
      files.push_back(e);
    }
    Ordered mj = Ordered::object();
    mj["format"] = m.format;
    mj["kind"] = m.kind;
    mj["release_id"] = m.release_id;
    mj["release_seq"] = m.release_seq;
    mj["platform"] = m.platform;
    mj["created_unix"] = m.created_unix;
    mj["min_launcher"] = m.min_launcher;
    mj["entry"] = m.entry;
    mj["record_sha256"] = m.record_sha256;
    mj["totals"] = Ordered{{"files", m.totals.files}, {"bytes", m.totals.bytes}};
    mj["files"] = files;
    input << mj.dump() << "\n";

    // A map: the oracle sorts its keys itself.
    Doc d;
    // Two equal random keys leave a single entry, so the map may be smaller than the count drawn.
    for (std::size_t k = rng() % 5; k > 0; --k) d.map[random_text(rng)] = {random_text(rng), 1};
    CanonicalWriter w;
    write_value(w, d.map);
    ours.push_back(w.take());
    Ordered map = Ordered::object();
    // Keys go in descending, the reverse of what our writer puts out, so with two or more keys a
    // script that merely kept the order would not match.
    for (auto it = d.map.rbegin(); it != d.map.rend(); ++it) {
      map[it->first] = Ordered{{"hash", it->second.hash}, {"n", 1}};
    }
    input << "S " << map.dump() << "\n";
  }

  TempDir dir;
  const auto in_path = dir.path() / "in.jsonl";
  const auto out_path = dir.path() / "out.jsonl";
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // script reads the file.
  std::ofstream(in_path, std::ios::binary) << input.str();
  const std::string command = python +
                              " '" ZAV_SOURCE_DIR "/zav-release/tests/canonical_oracle.py' < '" +
                              in_path.string() + "' > '" + out_path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(out_path, std::ios::binary);
  std::string line;
  std::size_t i = 0;
  // Canonical text holds no raw newline, so a line read here is a complete value.
  while (std::getline(out, line)) {
    ASSERT_LT(i, ours.size());
    EXPECT_EQ(ours[i], line) << "value " << i;
    ++i;
  }
  // Catches output that stops early, which the loop alone would not notice.
  EXPECT_EQ(i, ours.size());
}

}  // namespace
}  // namespace zav_release
