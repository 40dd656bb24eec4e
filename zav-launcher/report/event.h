#pragma once
// The crash event: one JSON object whose keys come out sorted, the keys every
// event shares, the launcher's own events and their context of machine and
// launcher facts.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zav-launcher/report/crash_reporter.h"
#include "zav-launcher/report/stack_frame.h"

namespace zav_launcher {

struct EventCommon {
  std::string install_id;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  nlohmann::json context = nlohmann::json::object();
};

using TagPairs = std::vector<std::pair<std::string, std::string>>;

// source, level, message (scrubbed), occurred_at, install_id, release and
// environment (null when none).
nlohmann::json base_event(const EventCommon& common, std::string_view source,
                          std::string_view level, std::string_view message,
                          std::uint64_t occurred_at);

// A launcher event at `occurred_at`: the common keys plus tags (kind, os and
// the scrubbed pairs), exception (type, scrubbed value, frames), context and
// empty breadcrumbs.
nlohmann::json launcher_event(const EventCommon& common, std::string_view level,
                              std::string_view kind, std::string_view message,
                              const TagPairs& pairs, const std::vector<StackFrame>& frames,
                              std::uint64_t occurred_at);
// The same at the current time.
nlohmann::json launcher_event(const EventCommon& common, std::string_view level,
                              std::string_view kind, std::string_view message,
                              const TagPairs& pairs, const std::vector<StackFrame>& frames);

// launcher_version, os_build (when known), channel (when the reporter has
// one), client_version (when given), free_disk_bytes (for a root whose volume
// could be measured).
nlohmann::json event_tags(const CrashReporter& reporter,
                          const std::optional<std::filesystem::path>& root,
                          const std::optional<std::string>& client_version);

// Spools one "error" launcher event while reporting is enabled; reports
// nothing to its caller.
void report_launcher_error(const CrashReporter& reporter, std::string_view kind,
                           std::string_view message, const TagPairs& pairs);

}  // namespace zav_launcher
