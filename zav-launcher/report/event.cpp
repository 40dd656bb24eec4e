/*
 * Builds crash events as JSON and spools the launcher's own errors. Each launcher event starts
 * from the shared keys, then gains tags, an exception, context and empty breadcrumbs. The message
 * is scrubbed once, while the shared keys are written, and tag values are scrubbed as they are
 * copied; the kind and the context are taken as given. Error reporting ties this together: it
 * loads the consent, gathers context, builds the event and hands it to the spool.
 */
#include "zav-launcher/report/event.h"

#include "zav-launcher-platform/basics.h"
#include "zav-launcher/fsx/disk_space.h"
#include "zav-launcher/report/consent.h"
#include "zav-launcher/report/os_description.h"
#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/spool.h"
#include "zav-portable/json_value.h"

namespace zav_launcher {
nlohmann::json base_event(const EventCommon& common, std::string_view source,
                          std::string_view level, std::string_view message,
                          std::uint64_t occurred_at) {
  nlohmann::json event = nlohmann::json::object();
  event["source"] = std::string(source);
  event["level"] = std::string(level);
  event["message"] = scrub_report_text(message);
  event["occurred_at"] = occurred_at;
  event["install_id"] = common.install_id;
  // An absent release or environment is written as null, so both keys are present in every event
  // built here.
  event["release"] = zav_portable::or_null(common.release);
  event["environment"] = zav_portable::or_null(common.environment);
  return event;
}

nlohmann::json launcher_event(const EventCommon& common, std::string_view level,
                              std::string_view kind, std::string_view message,
                              const TagPairs& pairs, const std::vector<StackFrame>& frames,
                              std::uint64_t occurred_at) {
  nlohmann::json event = base_event(common, "launcher", level, message, occurred_at);
  nlohmann::json tags = nlohmann::json::object();
  tags["kind"] = std::string(kind);
  tags["os"] = "windows";
  // The pairs are written after kind and os, so a pair with one of those keys replaces the value
  // set above, and of two pairs with the same key the last one wins.
  for (const auto& [key, value] : pairs) tags[key] = scrub_report_text(value);
  event["tags"] = std::move(tags);
  // The value is read back from the event rather than from the parameter, because only the event
  // holds the scrubbed message.
  event["exception"] = {
      {"type", std::string(kind)},
      {"value", event["message"]},
      {"frames", frames_to_json(frames)},
  };
  // A context that is not an object, such as null, becomes an empty object, so readers of the
  // event can rely on its type.
  event["context"] = common.context.is_object() ? common.context : nlohmann::json::object();
  event["breadcrumbs"] = nlohmann::json::array();
  return event;
}

nlohmann::json launcher_event(const EventCommon& common, std::string_view level,
                              std::string_view kind, std::string_view message,
                              const TagPairs& pairs, const std::vector<StackFrame>& frames) {
  return launcher_event(common, level, kind, message, pairs, frames,
                        zav_launcher_platform::unix_now());
}

nlohmann::json event_tags(const CrashReporter& reporter,
                          const std::optional<std::filesystem::path>& root,
                          const std::optional<std::string>& client_version) {
  nlohmann::json context = nlohmann::json::object();
  context["launcher_version"] = reporter.release;
  if (const auto& os = os_description()) context["os_build"] = *os;
  if (reporter.channel) context["channel"] = *reporter.channel;
  if (client_version) context["client_version"] = *client_version;
  if (root) {
    // The byte count is stored as a decimal string, like the other context values. If the volume
    // cannot be measured the key is left out.
    if (auto space = disk_space(*root))
      context["free_disk_bytes"] = std::to_string(space->available_bytes);
  }
  return context;
}

void report_launcher_error(const CrashReporter& reporter, std::string_view kind,
                           std::string_view message, const TagPairs& pairs) {
  // A report must never disturb the operation that failed.
  try {
    // Consent is loaded on every call, so a change to the file counts from the next error on.
    // Without a readable, enabled consent nothing is built or spooled; the install id also comes
    // from it.
    const auto consent = load_consent(reporter.consent_path);
    if (!consent || !consent->enabled) return;
    // The reporter's channel serves as the event's environment and also appears in the context. No
    // root or client version is passed, so client_version and free_disk_bytes are absent here.
    EventCommon common{consent->install_id, reporter.release, reporter.channel,
                       event_tags(reporter, std::nullopt, std::nullopt)};
    (void)spool_event(reporter.spool_dir,
                      launcher_event(common, "error", kind, message, pairs, {}));
  } catch (...) {
  }
}

}  // namespace zav_launcher
