/*
 * Checks the text of page events, from payload to JSON to script. Most cases compare complete
 * strings, so key order and escaping are part of what is tested.
 */
#include "zav-launcher-ui/bridge/page_event.h"

#include <gtest/gtest.h>

#include "zav-launcher-ui/state/page_events.h"

namespace zav_launcher_ui {
namespace {

using nlohmann::json;

TEST(PageEvent, PayloadShapes) {
  struct Case {
    json payload;
    std::string_view type;
    std::string expected;
  };
  // Payloads that are not objects leave only the type behind, and a "type" already in the payload
  // is replaced. Byte order puts "Alpha" before "alpha", because capitals have the lower codes.
  const Case cases[] = {
      {json("ignored"), "feed_loading", R"({"type":"feed_loading"})"},
      {json(nullptr), "feed_loading", R"({"type":"feed_loading"})"},
      {json(42), "x", R"({"type":"x"})"},
      {json::array({1, 2}), "x", R"({"type":"x"})"},
      {json::object(), "snapshot", R"({"type":"snapshot"})"},
      {json{{"type", "old"}, {"message", "m"}}, "feed_error",
       R"({"message":"m","type":"feed_error"})"},
      // keys in byte order, nested objects too, whatever the insertion order
      {json{{"zeta", 1},
            {"Alpha", 2},
            {"alpha", json{{"b", 1}, {"B", 2}, {"a", json{{"y", 0}, {"x", 0}}}}}},
       "result", R"({"Alpha":2,"alpha":{"B":2,"a":{"x":0,"y":0},"b":1},"type":"result","zeta":1})"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(event_json(page_event(cases[i].type, cases[i].payload)), cases[i].expected) << i;
  }
  // A non-ASCII key sorts after every ASCII key (bytes compared unsigned).
  EXPECT_EQ(event_json(page_event("t", json{{"\xc3\xa9", 1}, {"z", 2}})),
            "{\"type\":\"t\",\"z\":2,\"\xc3\xa9\":1}");
}

// The payload is passed as a named variable, so page_event gets a copy and the original must keep
// its own type.
TEST(PageEvent, TheTypeGivenWinsAndTheCallersPayloadStays) {
  json payload{{"type", "mine"}, {"a", 1}};
  const json event = page_event("theirs", payload);
  EXPECT_EQ(event, (json{{"a", 1}, {"type", "theirs"}}));
  EXPECT_EQ(payload, (json{{"type", "mine"}, {"a", 1}}));
}

TEST(EventJson, AnyTextIsWritten) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The cut sequence holds the first two bytes of U+2028; it is replaced by U+FFFD before
  // event_json looks for separators, so no escape appears. The zero byte is added separately
  // because a literal would end there.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9para", "\"line\\u2028sep\\u2029para\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
      {"cut \xe2\x80", "\"cut \xef\xbf\xbd\""},
      {"quote \" back \\ nl \n nul " + std::string(1, '\0'),
       "\"quote \\\" back \\\\ nl \\n nul \\u0000\""},
      {"</script>", "\"</script>\""},
      {"\xf0\x9f\x8e\xae", "\"\xf0\x9f\x8e\xae\""},
  };
  for (const Case& c : cases) {
    const json event = page_event("feed_error", json{{"message", c.text}});
    std::string got;
    // The library's default error handler throws on invalid UTF-8, so this guards the replace
    // setting in event_json.
    ASSERT_NO_THROW(got = event_json(event)) << c.text;
    EXPECT_EQ(got, "{\"message\":" + c.written + ",\"type\":\"feed_error\"}") << c.text;
  }
  // An invalid type name and an invalid key do not throw either.
  EXPECT_NO_THROW(event_json(page_event("\xc0", json{{"\xff", "\xfe"}})));
  EXPECT_EQ(event_json(page_event("\xc0", json::object())), "{\"type\":\"\xef\xbf\xbd\"}");
}

// A null value stays in the script as null and is not dropped.
TEST(EventScript, WrapsTheCall) {
  EXPECT_EQ(event_script(page_event("crash_reports", json{{"enabled", true}, {"error", nullptr}})),
            R"(window.launcherEvent({"enabled":true,"error":null,"type":"crash_reports"});)");
}

}  // namespace
}  // namespace zav_launcher_ui
