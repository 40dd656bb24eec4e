#include "zav-launcher/report/crash_reporter.h"

#include <algorithm>

#include "zav-launcher/report/consent.h"
#include "zav-launcher/report/text_utf8.h"

namespace zav_launcher {

std::string release_name(std::string_view version, std::string_view commit) {
  const std::string raw = decode_utf8_lossy("zav-launcher@" + std::string(version) + "." +
                                            std::string(commit.substr(0, 12)));
  // Characters, not bytes: walk UTF-8 sequences and drop C0, DEL and C1.
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < raw.size() && kept < 64;) {
    const auto b = static_cast<unsigned char>(raw[i]);
    std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    length = std::min(length, raw.size() - i);
    const bool c1 = length == 2 && b == 0xC2 && static_cast<unsigned char>(raw[i + 1]) <= 0x9F;
    if (!(b < 32 || b == 127 || c1)) {
      out.append(raw, i, length);
      ++kept;
    }
    i += length;
  }
  return out;
}

CrashReporter new_crash_reporter(const std::filesystem::path& consent_path,
                                 const std::filesystem::path& spool_dir, IngestTarget ingest,
                                 std::optional<std::string> channel, std::string release) {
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
