/*
 * Turns a crash or hang item, its parsed crash text and log lines into one JSON event, and finds
 * the release folder that a crash text's build string refers to. client_crash_event picks level
 * and message, fills the sections, and caps notes and breadcrumbs separately before it measures
 * the whole event. shrink_once then sheds detail step by step until the compact form fits
 * kClientEventLimit. release_for_client_build stands apart from that path: it computes a code id
 * from the PE header of a release's executable and compares it with the id in the string.
 */
#include "zav-launcher/report/client_crash_event.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-portable/ascii.h"
#include "zav-portable/json_value.h"
#include "zav-portable/text.h"
#include "zav-release/path.h"

namespace zav_launcher {
namespace {

using nlohmann::json;

// A backstop for the shrink loop, which otherwise ends when the event fits or shrink_once has
// nothing left to remove.
constexpr int kShrinkRounds = 10000;
constexpr std::size_t kMaxReleaseEntries = 64;
// The PE fields must lie within this many leading bytes; executable_code_id gives no id for a
// header placed further in.
constexpr std::size_t kHeaderBytes = 4096;

// The order of the tests is the order of preference. A hang is a warning even when there is text.
// The location form needs code, module and offset together: code 0xC0000005, module a.dll and
// offset 0x10 give "0xC0000005 at a.dll+0x10", while a missing offset leaves just the code.
std::pair<std::string, std::string> level_and_message(const CrashItem& item,
                                                      const std::optional<CrashText>& text) {
  if (item.kind == CrashKind::kHang) return {"warning", "Client hang"};
  if (text) {
    if (text->code && text->module && text->offset) {
      return {"fatal", *text->code + " at " + *text->module + "+" + *text->offset};
    }
    if (text->code) return {"fatal", *text->code};
    if (text->reason) return {"fatal", *text->reason};
    return {"fatal", "Client crash"};
  }
  if (item.kind == CrashKind::kWer)
    return {"fatal", "Client crash captured by Windows Error Reporting"};
  return {"fatal", "Client crash without a crash report"};
}

// Measures with the replace handler because the default one throws on invalid UTF-8, which text
// taken from a crash may contain.
std::size_t compact_length(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

// One step of shrinking; false when nothing is left to remove.
bool shrink_once(json& event) {
  // Sheds one piece per call, in a fixed order: the notes, then half of the stack frames, then the
  // front breadcrumb, then a context key. A later kind is touched once the earlier ones have
  // nothing more to give.
  if (auto context = event.find("context");
      context != event.end() && context->is_object() && context->contains("notes")) {
    context->erase("notes");
    return true;
  }
  if (auto exception = event.find("exception");
      exception != event.end() && exception->is_object()) {
    if (auto frames = exception->find("frames");
        frames != exception->end() && frames->is_array() && frames->size() >= 2) {
      // Keeps the front half, rounded down, so 9 frames become 4, then 2, then 1. The size test
      // above leaves a single frame alone.
      json half = json::array();
      for (std::size_t i = 0; i < frames->size() / 2; ++i) half.push_back((*frames)[i]);
      *frames = std::move(half);
      return true;
    }
  }
  if (auto crumbs = event.find("breadcrumbs");
      crumbs != event.end() && crumbs->is_array() && !crumbs->empty()) {
    crumbs->erase(crumbs->begin());
    return true;
  }
  if (auto context = event.find("context");
      context != event.end() && context->is_object() && !context->empty()) {
    context->erase(context->begin());  // keys are sorted: the first in byte order
    return true;
  }
  return false;
}

// Path separators and the colon are excluded, so a name made of these characters stays a single
// path component.
bool is_name_char(char c) {
  return zav_portable::is_ascii_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_';
}

// Assembles the value byte by byte, so alignment and the host's byte order do not matter. The
// casts come before the shifts because a byte promoted to int could overflow when shifted by 24.
std::uint32_t read_u32_le(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// TimeDateStamp as 8 upper-case digits, then SizeOfImage in lower case.
std::optional<std::string> executable_code_id(const unsigned char* bytes, std::size_t size) {
  // The size test covers the four bytes at offset 60 read next, which hold the position of the PE
  // header.
  if (size < 64 || bytes[0] != 'M' || bytes[1] != 'Z') return std::nullopt;
  std::uint64_t header = read_u32_le(bytes + 60);
  // The last field read covers bytes 80 to 83 after the header, hence 84. The 64-bit type keeps
  // the sum from wrapping for a header value near the 32-bit maximum.
  if (header + 84 > size) return std::nullopt;
  if (bytes[header] != 'P' || bytes[header + 1] != 'E' || bytes[header + 2] != 0 ||
      bytes[header + 3] != 0) {
    return std::nullopt;
  }
  char text[32];
  // Timestamp 0x0A1B2C3D and image size 0x1F000 give "0A1B2C3D1f000". Only the first part is
  // padded, and at most 16 digits and the terminator go into the buffer.
  std::snprintf(text, sizeof text, "%08X%x", read_u32_le(bytes + header + 8),
                read_u32_le(bytes + header + 80));
  return std::string(text);
}

}  // namespace

void trim_array_bytes(json& array, std::size_t limit, TrimSide side) {
  if (!array.is_array()) return;
  std::size_t size = 0;
  // The extra byte stands for the comma after an element. Three elements of 10 bytes count as 33;
  // with a limit of 25 one is removed and 22 remain.
  for (const auto& element : array) size += compact_length(element) + 1;
  while (size > limit && !array.empty()) {
    auto victim = side == TrimSide::kFirst ? array.begin() : array.end() - 1;
    std::size_t length = compact_length(*victim) + 1;
    // Subtracting the removed length saves measuring the rest again, and the test keeps the
    // unsigned total from wrapping below zero.
    size = size > length ? size - length : 0;
    array.erase(victim);
  }
}

json client_crash_event(const CrashItem& item, const std::optional<CrashText>& text,
                        const std::vector<std::string>& breadcrumbs, const EventCommon& common) {
  auto [level, message] = level_and_message(item, text);
  json event = base_event(common, "client", level, message,
                          zav_launcher_platform::whole_seconds(item.first_modified));
  const std::string kind(crash_kind_name(item.kind));

  json tags = json::object();
  tags["kind"] = kind;
  tags["os"] = "windows";
  if (item.pid) tags["pid"] = std::to_string(*item.pid);

  if (text) {
    json exception = json::object();
    // Falls back from the code to the exception word to a fixed word, so the type is a string in
    // all three cases. The "code" field below takes the exception word directly.
    exception["type"] = text->code             ? *text->code
                        : text->exception_word ? *text->exception_word
                                               : "crash";
    // The first of what, access and reason that is present wins; with none of them the key stays
    // in the event as null.
    exception["value"] = text->what     ? json(*text->what)
                         : text->access ? json(*text->access)
                         : text->reason ? json(*text->reason)
                                        : json(nullptr);
    exception["code"] = zav_portable::or_null(text->exception_word);
    exception["module"] = zav_portable::or_null(text->module);
    exception["offset"] = zav_portable::or_null(text->offset);
    exception["frames"] = frames_to_json(text->frames);
    event["exception"] = std::move(exception);
    // One known field is enough to add the user section, and the others then appear as null. The
    // values come from the crash text, so they are marked as claimed and unverified.
    if (text->account_id || text->account_name || text->character_id || text->character_name ||
        text->server) {
      json user = json::object();
      user["account_id"] = zav_portable::or_null(text->account_id);
      user["account_name"] = zav_portable::or_null(text->account_name);
      user["character_id"] = zav_portable::or_null(text->character_id);
      user["character_name"] = zav_portable::or_null(text->character_name);
      user["server"] = zav_portable::or_null(text->server);
      user["source"] = "claimed";
      user["verified"] = false;
      event["user"] = std::move(user);
    }
  } else if (item.dump) {
    // A dump without text still gets an exception section, with the item's kind as its type and no
    // frames.
    event["exception"] = json{{"type", kind}, {"frames", json::array()}};
  }

  // Starts from a copy of the common context, so a key set from the crash text below replaces a
  // common one of the same name.
  json context = common.context.is_object() ? common.context : json::object();
  if (text) {
    for (const auto& [key, value] :
         {std::pair{"reason", &text->reason}, std::pair{"detail", &text->detail},
          std::pair{"thread", &text->thread}, std::pair{"access", &text->access}}) {
      if (*value) context[key] = **value;
    }
    // Headers are applied after the four fields above, so a header with the same key wins over
    // them; notes, when there are some, are set last.
    for (const auto& [key, value] : text->headers) context[key] = value;
    if (!text->notes.empty()) {
      json notes = json::array();
      for (const auto& note : text->notes) notes.push_back(note);
      // Notes lose elements from the end and keep their beginning, whereas breadcrumbs lose them
      // from the front and keep the latest lines passed in.
      trim_array_bytes(notes, kNotesLimit, TrimSide::kLast);
      context["notes"] = std::move(notes);
    }
  }
  json crumbs = json::array();
  for (const auto& line : breadcrumbs) crumbs.push_back(json{{"message", line}});
  trim_array_bytes(crumbs, kBreadcrumbsLimit, TrimSide::kFirst);
  event["context"] = std::move(context);
  event["tags"] = std::move(tags);
  event["breadcrumbs"] = std::move(crumbs);

  // The size is tested before shrinking, so an event that already fits is left whole. The loop
  // also stops when shrink_once returns false, whatever the size is then.
  for (int round = 0; round < kShrinkRounds; ++round) {
    if (compact_length(event) <= kClientEventLimit) break;
    if (!shrink_once(event)) break;
  }
  return event;
}

std::optional<std::string> release_for_client_build(const RootFs& in,
                                                    std::string_view client_build) {
  client_build = zav_portable::trim(client_build, " \t\n\r\f\v");
  // For "Game.exe code_id=0A1B" the name is "Game.exe" and the id "0A1B"; the 9 below is the
  // length of the separator, including its leading space.
  auto split = client_build.find(" code_id=");
  if (split == std::string_view::npos) return std::nullopt;
  std::string_view name = client_build.substr(0, split);
  std::string_view code_id = client_build.substr(split + 9);
  // The name is later opened as a file inside a release folder. Refusing a leading dot rules out
  // "." and "..", and is_name_char rules out separators.
  if (name.empty() || name.size() > 64 || name.front() == '.') return std::nullopt;
  for (char c : name) {
    if (!is_name_char(c)) return std::nullopt;
  }
  if (code_id.empty()) return std::nullopt;
  for (char c : code_id) {
    if (!zav_portable::is_ascii_hex_digit(c)) return std::nullopt;
  }

  namespace platform = zav_launcher_platform;
  // From the root's handle: a link at versions (or above a release) is met,
  // never followed.
  auto versions = in.open_dir(in.root() / "versions");
  if (!versions) return std::nullopt;
  auto releases = versions->list(kMaxReleaseEntries);
  if (!releases) return std::nullopt;
  const std::string file_name(name);
  for (const auto& release : *releases) {
    // Inside the root nothing is reached through a link.
    auto release_dir = versions->open_folder(release.name);
    if (!release_dir) continue;
    auto file = release_dir->open_read(file_name);
    if (!file) continue;
    // A failed read becomes an empty head, which executable_code_id turns down by its size test,
    // so the search moves on to the next release.
    const std::string head = file->read_up_to(kHeaderBytes).value_or(std::string());
    auto id = executable_code_id(reinterpret_cast<const unsigned char*>(head.data()), head.size());
    // The computed id mixes upper and lower case digits, so case is ignored. The first match in
    // listing order is the result.
    if (id && zav_portable::ascii_equal_ignoring_case(*id, code_id))
      return name_text(std::filesystem::path(release.name));
  }
  return std::nullopt;
}

}  // namespace zav_launcher
