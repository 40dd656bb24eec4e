/*
 * Tests the JSON reader at its three levels: strict reads into records, the cursor beneath them,
 * and the probe that looks at format and kind before a strict read. Most tests are tables in which
 * one good channel document is altered in a single place and then read, with either the decoded
 * value or the exact fault expected. The cursor tests call begin_array, next_element and the value
 * readers directly, and finish() last to make sure that nothing follows the value. Inputs a
 * million levels deep check that depth alone cannot exhaust the stack.
 */
#include "zav-release/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "zav-release/json_record.h"
#include "zav-release/records.h"

namespace zav_release {
namespace {

// Valid and without whitespace between tokens, so the tables can search for exact fragments such
// as "seq":7 with its leading quote, which does not match inside "release_seq".
const std::string kReaderChannel =
    R"({"format":2,"kind":"zav-channel","channel":"live","seq":7,"issued_unix":1700000000,)"
    R"("expires_unix":1700086400,"release_id":"r-1.0","release_seq":3,)"
    R"("manifest_sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("manifest_size":1234})";

// kReaderChannel with the first occurrence of `from` replaced by `to`.
std::string channel_with(std::string_view from, std::string_view to) {
  // Works on a copy, as the base document is shared by the tests. A fragment that is not found
  // fails the expectation, so a case cannot silently run on the unaltered text.
  std::string s = kReaderChannel;
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  return s;
}

TEST(StrictRead, ReadsEveryChannelField) {
  const auto c = read_strict<Channel>(kReaderChannel);
  // Stops the test on a failed read, because the lines below dereference the result.
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->format, 2u);
  EXPECT_EQ(c->kind, "zav-channel");
  EXPECT_EQ(c->channel, "live");
  EXPECT_EQ(c->seq, 7u);
  EXPECT_EQ(c->issued_unix, 1700000000u);
  EXPECT_EQ(c->expires_unix, 1700086400u);
  EXPECT_EQ(c->release_id, "r-1.0");
  EXPECT_EQ(c->release_seq, 3u);
  EXPECT_EQ(c->manifest_sha256.size(), 64u);
  EXPECT_EQ(c->manifest_size, 1234u);
}

// One edit of the base document that must still be readable.
struct Accepted {
  std::string from, to;
  std::string channel;  // expected value of `channel`, when the case is about it
};

TEST(StrictRead, AcceptsJsonItMustAccept) {
  const Accepted cases[] = {
      // Escapes decode; keys compare after decoding.
      {R"("channel":"live")", R"("channel":"\u0041\/\"\\\b\f\n\r\t")", "A/\"\\\b\f\n\r\t"},
      {R"("channel":"live")", R"("ch\u0061nnel":"live")", "live"},
      {R"("channel":"live")", R"("channel":"\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("channel":"live")", R"("channel":"\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("channel":"live")", R"("channel":"\u0000")", std::string(1, '\0')},
      {R"("channel":"live")", "\"channel\":\"\xF4\x8F\xBF\xBF\x7F\"", "\xF4\x8F\xBF\xBF\x7F"},
      // Widths: the largest values fit.
      {R"("format":2)", R"("format":4294967295)", "live"},
      {R"("seq":7)", R"("seq":18446744073709551615)", "live"},
      {R"("seq":7)", R"("seq":0)", "live"},
      // Whitespace: the four bytes, anywhere between tokens.
      {R"("format":2,)", " \t\r\n\"format\" \t\r\n: \t\r\n2 \t\r\n, \t\r\n", "live"},
  };
  for (const auto& c : cases) {
    // Whitespace after the closing brace is legal too, and adding it here tests that with every
    // case.
    const std::string doc = channel_with(c.from, c.to) + " \n\t\r";
    const auto r = read_strict<Channel>(doc);
    ASSERT_TRUE(r) << doc << "\n" << r.error().text();
    EXPECT_EQ(r->channel, c.channel) << doc;
  }
}

// A document that must be refused, with the exact text of the fault.
struct Refused {
  std::string doc;
  std::string message;  // the fault text without its position
};

// Comparing the message, not just the failure, makes sure a document is refused for the intended
// reason and not for some earlier slip.
TEST(StrictRead, RefusesWithTheFault) {
  // 2^64, one more than the largest value an unsigned 64-bit field can hold.
  const std::string big64 = "18446744073709551616";
  const Refused cases[] = {
      {channel_with(R"("seq":7)", R"("seq":7,"extra":1)"),
       R"(undeclared key "extra" in struct Channel)"},
      {channel_with(R"("seq":7)", R"("seq":7,"seq":7)"),
       R"(duplicate key "seq" in struct Channel)"},
      {channel_with(R"("seq":7)", R"("s\u0065q":7,"seq":7)"),
       R"(duplicate key "seq" in struct Channel)"},
      {channel_with(R"(,"manifest_size":1234)", ""),
       R"(missing key "manifest_size" in struct Channel)"},
      {channel_with(R"("seq":7)", R"("seq":-1)"),
       "expected unsigned 64-bit integer, found number -1"},
      {channel_with(R"("seq":7)", R"("seq":-0)"),
       "expected unsigned 64-bit integer, found number -0"},
      {channel_with(R"("seq":7)", R"("seq":1e3)"),
       "expected unsigned 64-bit integer, found number 1e3"},
      {channel_with(R"("seq":7)", R"("seq":2.0)"),
       "expected unsigned 64-bit integer, found number 2.0"},
      {channel_with(R"("seq":7)", R"("seq":0.5)"),
       "expected unsigned 64-bit integer, found number 0.5"},
      {channel_with(R"("seq":7)", R"("seq":)" + big64),
       "number 18446744073709551616 is out of range for unsigned 64-bit integer"},
      {channel_with(R"("seq":7)", R"("seq":99999999999999999999999)"),
       "number 99999999999999999999999 is out of range for unsigned 64-bit integer"},
      {channel_with(R"("format":2)", R"("format":4294967296)"),
       "number 4294967296 is out of range for unsigned 32-bit integer"},
      {channel_with(R"("seq":7)", R"("seq":07)"), "invalid number: leading zero"},
      {channel_with(R"("seq":7)", R"("seq":00)"), "invalid number: leading zero"},
      {channel_with(R"("seq":7)", R"("seq":1.)"), "invalid number"},
      {channel_with(R"("seq":7)", R"("seq":-)"), "invalid number"},
      {channel_with(R"("seq":7)", R"("seq":+1)"), "expected a JSON value"},
      {channel_with(R"("seq":7)", R"("seq":"7")"),
       "expected unsigned 64-bit integer, found string"},
      {channel_with(R"("seq":7)", R"("seq":null)"), "expected unsigned 64-bit integer, found null"},
      {channel_with(R"("seq":7)", R"("seq":true)"),
       "expected unsigned 64-bit integer, found boolean"},
      {channel_with(R"("channel":"live")", R"("channel":null)"), "expected a string, found null"},
      {channel_with(R"("channel":"live")", R"("channel":5)"), "expected a string, found number"},
      {channel_with(R"("channel":"live")", R"("channel":["live"])"),
       "expected a string, found array"},
      // Strings.
      {channel_with(R"("channel":"live")", "\"channel\":\"a\x01\""), "control character in string"},
      {channel_with(R"("channel":"live")", "\"channel\":\"a\tb\""), "control character in string"},
      {channel_with(R"("channel":"live")", "\"channel\":\"\xFF\""), "invalid UTF-8 in string"},
      {channel_with(R"("channel":"live")", "\"channel\":\"\xC0\xAF\""), "invalid UTF-8 in string"},
      {channel_with(R"("channel":"live")", "\"channel\":\"\xE0\x80\xAF\""),
       "invalid UTF-8 in string"},
      {channel_with(R"("channel":"live")", "\"channel\":\"\xED\xA0\x80\""),
       "invalid UTF-8 in string"},
      {channel_with(R"("channel":"live")", "\"channel\":\"\xF4\x90\x80\x80\""),
       "invalid UTF-8 in string"},
      {channel_with(R"("channel":"live")", "\"channel\":\"\xE6\x97\""), "invalid UTF-8 in string"},
      {channel_with(R"("channel":"live")", "\"channel\":\"\x80\""), "invalid UTF-8 in string"},
      {channel_with(R"("channel":"live")", R"("channel":"\ud800")"),
       "lone surrogate in \\u escape"},
      {channel_with(R"("channel":"live")", R"("channel":"\udc00\ud800")"),
       "lone surrogate in \\u escape"},
      {channel_with(R"("channel":"live")", R"("channel":"\ud800\u0041")"),
       "lone surrogate in \\u escape"},
      {channel_with(R"("channel":"live")", R"("channel":"\ud800\ud800")"),
       "lone surrogate in \\u escape"},
      {channel_with(R"("channel":"live")", R"("channel":"\u12")"), "invalid \\u escape"},
      {channel_with(R"("channel":"live")", R"("channel":"\x41")"), "invalid escape in string"},
      {channel_with(R"("channel":"live")", R"("channel":"\')"), "invalid escape in string"},
      {R"({"format":2,"kind":"zav-chan)", "unterminated string"},
      // Structure.
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"\xEF\xBB\xBF" + kReaderChannel, "expected a JSON value"},
      {"\f" + kReaderChannel, "expected a JSON value"},
      {kReaderChannel + "\v", "trailing characters"},
      {kReaderChannel + "x", "trailing characters"},
      {kReaderChannel + kReaderChannel, "trailing characters"},
      {kReaderChannel + ",", "trailing characters"},
      {kReaderChannel.substr(0, kReaderChannel.size() - 1), "unexpected end of input"},
      {kReaderChannel.substr(0, kReaderChannel.size() - 1) + ",}", "trailing comma"},
      {channel_with(R"("seq":7)", R"("seq" 7)"), "expected ':'"},
      {channel_with(R"(,"seq":7)", R"( "seq":7)"), "expected ',' or '}'"},
      {channel_with(R"("seq":7)", R"(seq:7)"), "expected a key string"},
      {"null", "expected struct Channel, found null"},
      {"\"x\"", "expected struct Channel, found string"},
      {"{}", R"(missing key "format" in struct Channel)"},
      // The array form needs exactly the record's number of values.
      {R"([2,"zav-channel"])", "struct Channel as an array needs 10 values, found 2"},
      {R"([2,"zav-channel","live",7,1,2,"r",3,"h",4,5])",
       "struct Channel as an array needs 10 values, found more"},
      // Deep input fails on its first wrong value, at any depth.
      {std::string(1000000, '['), "expected unsigned 32-bit integer, found array"},
      {std::string(1000000, '{'), "expected a key string"},
  };
  for (const auto& c : cases) {
    const auto r = read_strict<Channel>(c.doc);
    // Only the first 200 bytes are shown, since some documents here are a million bytes long.
    ASSERT_FALSE(r) << c.doc.substr(0, 200);
    EXPECT_EQ(r.error().message, c.message) << c.doc.substr(0, 200);
  }
}

// Values in the array form have no keys and are matched by position alone, so reordering a
// record's fields would change what such a document means.
TEST(StrictRead, ArrayFormFillsFieldsInDeclarationOrder) {
  const auto c = read_strict<Channel>(R"([2,"zav-channel","live",7,1,2,"r",3,"h",4])");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->channel, "live");
  EXPECT_EQ(c->manifest_size, 4u);
  // The nested records use the array form as well: [1,5] becomes the totals, and the inner list in
  // `files` is one FileEntry.
  const auto m = read_strict<Manifest>(
      R"([2,"zav-manifest","r",3,"windows-x86_64",9,1,"a.exe","h",[1,5],[["a.exe",5,"x"]]])");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->totals, (Totals{1, 5}));
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0], (FileEntry{"a.exe", 5, "x"}));
}

TEST(StrictRead, ReportsLineAndColumn) {
  // Lines and columns count from 1. On the third line two spaces, "kind" with its quotes, the
  // colon and a space fill columns 1 to 10, so the x is at 11.
  const std::string doc = "{\n  \"format\": 2,\n  \"kind\": x\n}";
  const auto r = read_strict<Channel>(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().column, 11u);
  EXPECT_EQ(r.error().text(), "expected a JSON value at line 3 column 11");
}

TEST(StrictRead, ManifestWidthsAndNestedRecords) {
  // `head` stops right before "min_launcher" and `tail` starts right after its value, so a case
  // supplies just that field.
  const std::string head = R"({"format":2,"kind":"zav-manifest","release_id":"r","release_seq":1,)"
                           R"("platform":"windows-x86_64","created_unix":5,)";
  const std::string tail =
      R"(,"entry":"a","record_sha256":"h","totals":{"files":0,"bytes":0},"files":[]})";
  EXPECT_TRUE(read_strict<Manifest>(head + R"("min_launcher":4294967295)" + tail));
  // 4294967296 is 2^32, the first value too large for this 32-bit field.
  const auto wide = read_strict<Manifest>(head + R"("min_launcher":4294967296)" + tail);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message, "number 4294967296 is out of range for unsigned 32-bit integer");
  // The fault names the inner record, Totals, and not the manifest around it.
  const auto nested = read_strict<Manifest>(
      head +
      R"("min_launcher":1,"entry":"a","record_sha256":"h","totals":{"files":0,"bytes":0,"x":1},"files":[]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, R"(undeclared key "x" in struct Totals)");
  // Records inside a list follow the same rules: an entry without a digest is an error and does
  // not get an empty one.
  const auto entry = read_strict<Manifest>(
      head +
      R"("min_launcher":1,"entry":"a","record_sha256":"h","totals":{"files":1,"bytes":0},"files":[{"path":"a","size":1}]})");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message, R"(missing key "sha256" in struct FileEntry)");
  // A declared count far beyond what the bytes can hold reserves nothing absurd.
  const auto lying = read_strict<Manifest>(
      head +
      R"("min_launcher":1,"entry":"a","record_sha256":"h","totals":{"files":18446744073709551615,"bytes":0},"files":[]})");
  // The read succeeds although the totals contradict the empty list. Comparing the two is not the
  // reader's job but belongs to the verification of a manifest.
  ASSERT_TRUE(lying) << lying.error().text();
  EXPECT_TRUE(lying->files.empty());
}

// Nested arrays read through the cursor: the depth limit is the reader's.
bool read_nested(JsonReader& r) {
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    if (!read_nested(r)) return false;
  }
  // next_element() returns false at the closing bracket and also after a fault, so failed() is
  // needed to tell the two apart.
  return !r.failed();
}

TEST(JsonReaderCursor, EntersAtMost127Levels) {
  // The values lie on both sides of the limit. A document of 129 levels stops at the same place as
  // one of 128, at the 128th '[', and as the text starts with nothing but brackets that is column
  // 128.
  for (const std::size_t depth : {1u, 126u, 127u, 128u, 129u}) {
    const std::string doc = std::string(depth, '[') + std::string(depth, ']');
    JsonReader r(doc);
    // finish() runs only if the nested read succeeded, so the error checked below is the one from
    // begin_array().
    const bool ok = read_nested(r) && r.finish();
    EXPECT_EQ(ok, depth <= 127) << depth;
    if (!ok) {
      EXPECT_EQ(r.error().message, "nesting deeper than 127 arrays or objects");
      EXPECT_EQ(r.error().column, 128u);
    }
  }
}

// Skipping has no depth limit, unlike entering arrays: a million levels pass. It still checks what
// it skips, so trailing commas, leading zeros, raw control bytes and missing colons are refused.
// One missing ']' among a million must be noticed as well.
TEST(JsonReaderCursor, SkipsAnyValueWithoutRecursion) {
  const std::size_t deep = 1000000;
  const struct {
    std::string doc;
    bool ok;
  } cases[] = {
      {std::string(deep, '[') + std::string(deep, ']'), true},
      {std::string(deep, '[') + std::string(deep - 1, ']'), false},
      {std::string(deep, '[') + "1" + std::string(deep, ']'), true},
      {R"({"a":[1,-2.5e+3,"x\u00e9",true,false,null,{},[],{"b":{"c":[0]}}]})", true},
      {R"([1,])", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({1:1})", false},
      {R"([01])", false},
      {R"(["\ud800"])", false},
      {"[\"\x01\"]", false},
      {R"([tru])", false},
      {R"([1 2])", false},
  };
  for (const auto& c : cases) {
    JsonReader r(c.doc);
    // finish() is needed because a value can be skipped well with more text after it.
    EXPECT_EQ(r.skip_value() && r.finish(), c.ok) << c.doc.substr(0, 80);
  }
}

TEST(JsonReaderCursor, OptionalsMapsAndBooleans) {
  // A map takes a repeated key, here "b", where a record would report a duplicate.
  JsonReader r(R"([null,5,{"b":1,"a":2,"b":3},true,false])");
  // Starts out filled so that the null has something to clear; an untouched variable would fail
  // the check. `f` starts as true for the same reason.
  std::optional<std::uint64_t> none = 9;
  std::optional<std::uint64_t> five;
  std::map<std::string, std::uint64_t> map;
  bool t = false;
  bool f = true;
  ASSERT_TRUE(r.begin_array());
  // next_element() has to come before each value: it deals with the comma and reports whether
  // another value follows.
  ASSERT_TRUE(r.next_element() && read_value(r, none));
  ASSERT_TRUE(r.next_element() && read_value(r, five));
  ASSERT_TRUE(r.next_element() && read_value(r, map));
  ASSERT_TRUE(r.next_element() && r.read_bool(t));
  ASSERT_TRUE(r.next_element() && r.read_bool(f));
  // This call also consumes the closing bracket. Without it finish() would still find the array
  // open.
  EXPECT_FALSE(r.next_element());
  EXPECT_TRUE(r.finish()) << r.error().text();
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(five, 5u);
  // A key given twice keeps the later value.
  EXPECT_EQ(map, (std::map<std::string, std::uint64_t>{{"a", 2}, {"b", 3}}));
  EXPECT_TRUE(t);
  EXPECT_FALSE(f);
}

TEST(Probe, ReadsFormatAndKindAndSkipsTheRest) {
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  const struct {
    std::string doc;
    bool ok;
    std::uint64_t format;
  } cases[] = {
      {kReaderChannel, true, 2},
      {R"({"x":{"y":[1,{"z":null}]},"kind":"k","format":18446744073709551615,"w":"\u00e9"})", true,
       18446744073709551615u},
      {R"({"kind":"k","big":)" + deep + R"(,"format":3})", true, 3},
      {R"([2,"k"])", true, 2},
      {R"([2,"k",1])", false, 0},
      {R"({"format":2.0,"kind":"k"})", false, 0},
      {R"({"format":2,"kind":"k","format":2})", false, 0},
      {R"({"format":2})", false, 0},
      {R"({"format":2,"kind":"k","x":[1,]})", false, 0},
      {R"({"format":2,"kind":"k","x":"\ud800"})", true, 2},
      {R"({"format":2,"kind":"k","x":"\uZZZZ"})", false, 0},
      {R"({"format":2,"kind":"k"} x)", false, 0},
      {R"({"format":18446744073709551616,"kind":"k"})", false, 0},
      {std::string(1000000, '['), false, 0},
      {"{\"kind\":\"k\",\"x\":" + std::string(1000000, '{'), false, 0},
  };
  for (const auto& c : cases) {
    const auto p = read_probe(c.doc);
    // Stops on a wrong verdict, but printing at most 120 bytes of the document.
    ASSERT_EQ(p.has_value(), c.ok) << c.doc.substr(0, 120);
    if (p) {
      EXPECT_EQ(p->format, c.format);
    }
  }
}

// A `result` of nullopt means the gate lets the document go on to the strict read, which does not
// make it valid. This happens for a matching format and kind, and also when the probe itself
// fails, as with format 2.0 or a three-value array. When format and kind are both wrong, the
// format is reported.
TEST(ProbeGate, FormatBeforeKindBeforeStrictRead) {
  using E = ReleaseError;
  const struct {
    std::string doc;
    std::string_view kind;
    std::optional<ReleaseError> result;
  } cases[] = {
      {kReaderChannel, kChannelKind, std::nullopt},
      {kReaderChannel, kManifestKind, E::KindMismatch{"zav-channel", "zav-manifest"}},
      {channel_with(R"("format":2)", R"("format":3,"extra":{"a":[]})"), kChannelKind,
       E::UnsupportedFormat{3, 2}},
      {channel_with(R"("format":2,"kind":"zav-channel")", R"("format":3,"kind":"other")"),
       kChannelKind, E::UnsupportedFormat{3, 2}},
      {channel_with(R"("format":2)", R"("format":4294967296)"), kChannelKind,
       E::UnsupportedFormat{4294967296u, 2}},
      // A skipped value only has to be well formed: lone surrogates, at any
      // depth and in keys, still let the format show.
      {channel_with(R"("format":2)",
                    R"("format":3,"note":"\udc00 \ud800x","more":{"\ud800":["\udfff"]})"),
       kChannelKind, E::UnsupportedFormat{3, 2}},
      // A probe that fails says nothing: the strict read reports the document.
      {channel_with(R"("format":2)", R"("format":2.0)"), kChannelKind, std::nullopt},
      {R"([2,"zav-channel",1])", kChannelKind, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = probe_gate(c.doc, c.kind);
    if (c.result) {
      // error() may be read only after a failure, so a document that passes by mistake has to stop
      // the test here.
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error(), *c.result) << r.error().display();
    } else {
      // The text after << is evaluated only when the expectation fails, so error() is not touched
      // on success.
      EXPECT_TRUE(r) << c.doc << "\n" << r.error().display();
    }
  }
  // The first value is the kind found and the second the one expected; swapped, the message would
  // say the opposite.
  EXPECT_EQ(ReleaseError(E::KindMismatch{"zav-manifest", "zav-channel"}).display(),
            R"(kind is "zav-manifest"; expected "zav-channel")");
}

}  // namespace
}  // namespace zav_release

namespace zav_release {
namespace {

// A name can be given as a plain string or as an object with that name as its only key and null as
// its value. Both yield the position in kNames, so {"good":null} gives 2. Names are compared with
// letter case, which is why "Good" is unknown.
TEST(JsonReaderCursor, UnitEnumerationsByName) {
  constexpr std::string_view kNames[] = {"staging", "complete", "good"};
  const struct {
    std::string doc;
    // nullopt marks a document that must be refused, and then `message` is compared instead.
    std::optional<std::size_t> index;
    std::string message;
  } cases[] = {
      {R"("complete")", 1, ""},
      {R"({"good":null})", 2, ""},
      {R"( { "staging" : null } )", 0, ""},
      {R"("Good")", std::nullopt,
       R"(unknown variant "Good" of VersionStatus, expected one of "staging", "complete", "good")"},
      {R"({"good":1})", std::nullopt, "expected null, found number"},
      {R"({"good":null,"bad":null})", std::nullopt,
       "expected one variant identifier, found more keys"},
      {R"({})", std::nullopt, "expected variant identifier, found empty object"},
      {R"(2)", std::nullopt, "expected variant identifier, found number"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.doc);
    // 99 is no position in the list, so a read that claimed success without setting the index
    // would fail the comparison below.
    std::size_t index = 99;
    const bool ok = read_enum(r, kNames, "VersionStatus", index) && r.finish();
    ASSERT_EQ(ok, c.index.has_value()) << c.doc << " " << r.error().text();
    if (ok) {
      EXPECT_EQ(index, *c.index);
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace zav_release
