/*
 * Supplies what crash reporting starts from: a cleaned release name, and a reporter record whose
 * sent folder is derived from the consent path.
 */
#include "zav-launcher/report/crash_reporter.h"

#include <algorithm>

#include "zav-launcher/report/consent.h"
#include "zav-launcher/report/text_utf8.h"
#include "zav-portable/text.h"

namespace zav_launcher {

std::string release_name(std::string_view version, std::string_view commit) {
  const std::string raw = decode_utf8_lossy("zav-launcher@" + std::string(version) + "." +
                                            std::string(commit.substr(0, 12)));
  // Characters, not bytes: drop C0, DEL and C1, keep at most 64 others.
  const std::string_view text = raw;
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < 64;) {
    const std::size_t next = zav_portable::next_utf8_character(text, i);
    const std::string_view character = text.substr(i, next - i);
    if (!zav_portable::has_control_character(character)) {
      out.append(character);
      ++kept;
    }
    i = next;
  }
  return out;
}

CrashReporter new_crash_reporter(const std::filesystem::path& consent_path,
                                 const std::filesystem::path& spool_dir, IngestTarget ingest,
                                 std::optional<std::string> channel, std::string release) {
  // The values follow the field order of CrashReporter; the first three are all paths, so a swap
  // would still compile. Copies of the record share one pass state, and context stays null until
  // somebody sets it.
  return CrashReporter{consent_path,
                       spool_dir,
                       sent_dir_path(consent_path),
                       std::move(ingest),
                       std::move(release),
                       std::move(channel),
                       std::make_shared<SharedPassState>(),
                       nullptr};
}

}  // namespace zav_launcher
