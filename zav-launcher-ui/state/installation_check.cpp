/*
 * Opens the saved root and loads its state document, each step only after the one before
 * succeeded, then asks the publisher rules; the first failure's text is the answer.
 */
#include "zav-launcher-ui/state/installation_check.h"

#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/state_store.h"

namespace zav_launcher_ui {

std::optional<std::string> check_existing_installation(const LauncherState& state) {
  if (!state.root) return "installation root is missing";
  auto root = zav_launcher::resolve_root(*state.root);
  if (!root) return root.error().message;
  auto in = zav_launcher::open_installed_root(*root);
  if (!in) return in.error().message;
  auto loaded = zav_launcher::load_state(*in);
  if (!loaded) return loaded.error().message;
  // Without config rules, a state document that loads is enough.
  if (state.config == nullptr) return std::nullopt;
  return state.config->check_installation_trust(
      loaded->state, state.distribution ? &*state.distribution : nullptr);
}

}  // namespace zav_launcher_ui
