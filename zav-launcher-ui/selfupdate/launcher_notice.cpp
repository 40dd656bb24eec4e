/*
 * Flattens the notice variant into one JSON object through a single generic visitor. The branch on
 * the alternative is settled at compile time, because Updated is never asked for reason or retry,
 * which the other alternatives must have.
 */
#include "zav-launcher-ui/selfupdate/launcher_notice.h"

namespace zav_launcher_ui {

nlohmann::json build_launcher_notice(const zav_launcher::LauncherNotice& notice) {
  using Notice = zav_launcher::LauncherNotice;
  return std::visit(
      [](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        nlohmann::json event = nlohmann::json::object();
        event["version"] = n.version;
        if constexpr (std::is_same_v<T, Notice::Updated>) {
          event["kind"] = "updated";
        } else {
          event["kind"] = std::is_same_v<T, Notice::RolledBack> ? "rolled_back" : "not_applied";
          event["reason"] = n.reason;
          event["retry"] = n.retry;
        }
        return event;
      },
      notice.value);
}

}  // namespace zav_launcher_ui
