/*
 * Turns a fatal error into a spooled crash event, then passes it on to the hook that was there
 * before. install_crash_hook fixes the paths and the channel at startup; when an error strikes,
 * fatal_error_hook builds the event from the error's stack and swallows its own failures. The
 * result of spooling is ignored, so the previous hook runs either way.
 */
#include "zav-launcher-ui/crash/fatal_hook.h"

#include "zav-launcher-ui/identity/build_identity.h"
#include "zav-launcher/report/consent.h"
#include "zav-launcher/report/crash_reporter.h"
#include "zav-launcher/report/crash_text.h"
#include "zav-launcher/report/event.h"
#include "zav-launcher/report/launcher_backtrace.h"
#include "zav-launcher/report/os_description.h"
#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/spool.h"

namespace zav_launcher_ui {
namespace {

namespace zl = zav_launcher;

void spool_fatal_event(const FatalErrorHook& hook, const zl::FatalErrorInfo& info) {
  // Read at the time of the error, so a change of consent after startup counts. If none can be
  // loaded, no event is made.
  const auto consent = zl::load_consent(hook.consent_path);
  if (!consent || !consent->enabled) return;

  const std::string release = launcher_release();
  nlohmann::json context = nlohmann::json::object();
  context["launcher_version"] = release;
  if (const auto& os = zl::os_description()) context["os_build"] = *os;
  const zl::EventCommon common{consent->install_id, release, hook.channel, std::move(context)};

  // An empty text payload stays empty; "panic" stands in only for a payload that is not text.
  const std::string message = info.payload_is_text ? info.payload : "panic";
  const std::string location = info.file + ":" + std::to_string(info.line);
  std::vector<zl::StackFrame> frames =
      zl::parse_launcher_backtrace(zl::render_backtrace(info.stack));
  if (frames.empty()) {
    // The location is all there is; it leaves the machine, so no user folder.
    frames.push_back(zl::StackFrame{std::nullopt, "zav-launcher", "0x0",
                                    zl::scrub_user_paths(info.file), info.line, true});
  }
  (void)zl::spool_event(hook.spool_dir, zl::launcher_event(common, "fatal", "panic", message,
                                                           {{"location", location}}, frames));
}

}  // namespace

void fatal_error_hook(const FatalErrorHook& hook, const zl::FatalErrorInfo& info) {
  try {
    spool_fatal_event(hook, info);
  } catch (...) {
    // Out of memory or a broken value: the event is lost, the exit is not.
  }
  if (hook.previous) hook.previous(info);
}

bool install_crash_hook(const std::filesystem::path& settings_file,
                        std::optional<std::string> channel) {
  const auto consent = zl::consent_path(settings_file);
  const auto spool = zl::spool_dir_path(settings_file);
  if (!consent || !spool) return false;
  // The user's home and name are looked up now, not on the fatal path.
  (void)zl::own_user();
  // Shared, not copied: the lambda is registered before `previous` is known, and sees it later
  // only because both use this one object.
  auto hook =
      std::make_shared<FatalErrorHook>(FatalErrorHook{*consent, *spool, std::move(channel), {}});
  hook->previous = zl::replace_fatal_hook(
      [hook](const zl::FatalErrorInfo& info) { fatal_error_hook(*hook, info); });
  zl::install_terminate_handler();
  return true;
}

}  // namespace zav_launcher_ui
