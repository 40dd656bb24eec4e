// Fuzzes the crash-text and launcher-backtrace parsers: they never fail, keep
// at most 64 frames, and every value they store is valid UTF-8 within 1024
// bytes, already scrubbed where the grammar scrubs it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/report/crash_text.h"
#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/text_utf8.h"

namespace {

using namespace zav_launcher;

// The trap ends the process, which is how the fuzzer learns that an input broke a rule. Exactly
// 1024 bytes still passes.
void check(const std::string& value) {
  if (value.size() > 1024 || !is_valid_utf8(value)) __builtin_trap();
}
void check(const std::optional<std::string>& value) {
  if (value) check(*value);
}
// A value counts as scrubbed when scrubbing it again changes nothing, so this relies on the
// scrubber being idempotent.
void check_scrubbed(const std::optional<std::string>& value) {
  if (!value) return;
  check(*value);
  if (scrub_report_text(*value) != *value) __builtin_trap();
}
// Frame fields are held to size and encoding only, not to scrubbing. Serializing each frame also
// exercises the JSON library, which throws on invalid UTF-8.
void check_frames(const std::vector<StackFrame>& frames) {
  if (frames.size() > kMaxFrames) __builtin_trap();
  for (const StackFrame& f : frames) {
    check(f.function);
    check(f.module);
    check(f.offset);
    check(f.file);
    (void)frame_to_json(f).dump();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The parser expects decoded text, so raw fuzz bytes are made valid UTF-8 first.
  const std::string text =
      decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const CrashText t = parse_crash_text(text);
  check_frames(t.frames);
  for (const auto& note : t.notes) check_scrubbed(note);
  for (const auto& [key, value] : t.headers) check_scrubbed(value);
  for (const auto* value : {&t.reason, &t.detail, &t.server, &t.what, &t.exception_word, &t.thread,
                            &t.offset, &t.account_name, &t.character_name}) {
    check_scrubbed(*value);
  }
  // These three need not be unchanged by the scrubber, only short and valid.
  check(t.code);
  check(t.module);
  check(t.access);
  check_frames(parse_launcher_backtrace(text));
  return 0;
}
