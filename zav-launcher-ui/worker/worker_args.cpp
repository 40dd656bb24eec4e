/*
 * Decides whether a worker command may run and, for actions on an existing installation, hands
 * back the root it opened for that decision. The checks go from cheap to costly: the raw
 * arguments, the action name, the parsed flags, then the state in the root, and last the
 * distribution file beside the executable. An installed action is judged by the trust recorded in
 * its state, while install has no state yet and is judged by its flags. The helpers report plain
 * text, which becomes a usage error on the way out; errors from resolving or opening the root and
 * loading the state pass through unchanged.
 */
#include "zav-launcher-ui/worker/worker_args.h"

#include <optional>
#include <string_view>

#include "zav-launcher-platform/own_executable.h"
#include "zav-launcher-ui/config/distribution.h"
#include "zav-launcher-ui/config/publisher_trust.h"
#include "zav-launcher/cli/run_cli.h"
#include "zav-launcher/core/unicode_text.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/state_store.h"
#include "zav-portable/system_error_text.h"
#include "zav-release/minisign.h"

namespace zav_launcher_ui {

namespace fs = std::filesystem;

namespace {

using Check = std::expected<void, std::string>;
using WorkerCheck = std::expected<void, zav_launcher::CoreError>;
using HeldRoot = std::expected<std::optional<zav_launcher::RootFs>, zav_launcher::CoreError>;

std::unexpected<std::string> refuse_text(std::string text) {
  return std::unexpected(std::move(text));
}

std::unexpected<zav_launcher::CoreError> refuse_arguments(std::string text) {
  return std::unexpected(
      zav_launcher::CoreError{std::move(text), zav_launcher::ErrorClass::kUsage});
}

// Gives a text-only check the error type of check_worker_args; success carries nothing over.
WorkerCheck as_usage(const Check& check) {
  if (check) return {};
  return refuse_arguments(check.error());
}

// Matches the flag alone or joined to a value: "--ca-cert" and "--ca-cert=x" match, while
// "--ca-certs" does not, because what follows the flag is "s" and not "=".
bool is_development_override(std::string_view argument) {
  for (std::string_view flag :
       {std::string_view("--ca-cert"), std::string_view("--registry-key")}) {
    if (argument == flag) return true;
    if (argument.starts_with(flag) && argument.substr(flag.size()).starts_with('=')) return true;
  }
  return false;
}

// The value the core will use for `name`, or "--{name} is required".
std::expected<std::string, std::string> flag_value(const zav_launcher::ParsedFlags& flags,
                                                   std::string_view name) {
  auto value = flags.required_value(name);
  if (!value) return refuse_text(std::move(value.error().message));
  return std::move(*value);
}

// The executable's path arrives as an expected, so a failed lookup is reported only by actions
// that get this far; status has already returned by then.
std::expected<Distribution, std::string> packaged_distribution(
    const std::expected<fs::path, std::error_code>& executable) {
  if (!executable)
    return refuse_text("launcher executable: " +
                       zav_portable::system_error_text(executable.error()));
  // A bare file name has no parent, and the distribution file is looked up relative to the
  // executable's directory.
  if (!executable->has_parent_path()) return refuse_text("launcher has no directory");
  auto distribution = load_distribution(distribution_path(*executable));
  if (!distribution) return refuse_text("publisher trust configuration: " + distribution.error());
  return distribution;
}

// Judges an install by what its flags name: the key file's content, the client arguments, the base
// URL and the channel. The flags are read one at a time and the first missing or unreadable one
// ends the check, so this order decides which error the user sees.
Check check_install(const zav_launcher::ParsedFlags& flags, const Distribution& distribution) {
  auto key_path = flag_value(flags, "public-key");
  if (!key_path) return std::unexpected(std::move(key_path.error()));
  // The read is capped at kTrustKeyMaxBytes because the path comes from the command line and may
  // name a file of any size.
  auto bytes = zav_launcher::read_file_capped(*key_path, zav_launcher::kTrustKeyMaxBytes);
  if (!bytes) return refuse_text("publisher trust key: " + bytes.error().display());
  if (!zav_launcher::is_valid_utf8(*bytes))
    return refuse_text("publisher trust key: the file is not valid UTF-8");
  auto key = zav_release::parse_public_key_text(*bytes);
  if (!key) return refuse_text("publisher trust key: " + key.error().display());
  auto client_args = flag_value(flags, "client-args");
  if (!client_args) return std::unexpected(std::move(client_args.error()));
  // The flag holds all client arguments in one string, so it is split at whitespace before the
  // comparison, which takes a list.
  const auto split_args = zav_launcher::split_unicode_whitespace(*client_args);
  auto base_url = flag_value(flags, "base-url");
  if (!base_url) return std::unexpected(std::move(base_url.error()));
  auto channel = flag_value(flags, "channel");
  if (!channel) return std::unexpected(std::move(channel.error()));
  // The key is compared by the line the parser took from the file, not by the file's whole text.
  return check_publisher_trust(distribution, key->line, *base_url, *channel, split_args);
}

}  // namespace

HeldRoot check_worker_args(std::span<const std::string> arguments,
                           const std::expected<fs::path, std::error_code>& executable) {
  // The later front() call needs at least one argument.
  if (arguments.empty()) return refuse_arguments("worker action is missing");
  // Scans the raw arguments before any parsing, so an override is refused for status too, and also
  // where the word stands as another flag's value.
  for (const std::string& argument : arguments) {
    if (is_development_override(argument))
      return refuse_arguments(std::string(kDevelopmentOverrideText));
  }
  const std::string& action = arguments.front();
  // The empty braces mean success with no root held, not an error. Status needs neither its flags
  // parsed here nor a distribution file.
  if (action == "status") return {};
  const bool installed_action =
      action == "play" || action == "update" || action == "repair" || action == "rollback";
  if (!installed_action && action != "install")
    return refuse_arguments("unsupported worker action");
  // The values judged are the ones the core will read: a flag's value is
  // only what follows it as a flag, never a word inside another flag's value.
  auto flags = zav_launcher::parse_command_flags(arguments);
  // Only the message is kept; a parse failure is reported as class usage.
  if (!flags) return refuse_arguments(std::move(flags.error().message));

  // Both stay empty for install. Whether state is set later selects which trust check runs.
  std::optional<zav_launcher::State> state;
  std::optional<zav_launcher::RootFs> held;
  if (installed_action) {
    auto root_text = flag_value(*flags, "root");
    if (!root_text) return refuse_arguments(std::move(root_text.error()));
    auto root = zav_launcher::resolve_root(*root_text);
    if (!root) return std::unexpected(std::move(root.error()));
    auto in = zav_launcher::open_installed_root(*root);
    if (!in) return std::unexpected(std::move(in.error()));
    // The state is read through the root just opened, the same one returned to the caller, so the
    // check and the command work on one directory.
    auto loaded = zav_launcher::load_state(*in);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // This needs only the state, so it runs before the distribution is loaded and its refusal
    // comes first even when that file cannot be read.
    if (auto development = check_development_trust(loaded->state); !development)
      return refuse_arguments(std::move(development.error()));
    state = std::move(loaded->state);
    // The root is moved out last, after load_state has finished using it.
    held = std::move(*in);
  }
  auto distribution = packaged_distribution(executable);
  if (!distribution) return refuse_arguments(std::move(distribution.error()));
  WorkerCheck trusted = state ? as_usage(check_installation_trust(*state, *distribution))
                              : as_usage(check_install(*flags, *distribution));
  if (!trusted) return std::unexpected(std::move(trusted.error()));
  return held;
}

HeldRoot check_worker_args(std::span<const std::string> arguments) {
  return check_worker_args(arguments, zav_launcher_platform::own_executable_path());
}

}  // namespace zav_launcher_ui
