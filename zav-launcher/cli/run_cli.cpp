#include "zav-launcher/cli/run_cli.h"

#include <array>
#include <chrono>
#include <cmath>
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "zav-launcher/cli/flags.h"
#include "zav-launcher/cli/status.h"
#include "zav-launcher/core/core_error.h"
#include "zav-launcher/core/result_object.h"
#include "zav-launcher/core/unicode_text.h"
#include "zav-launcher/core/worker_lines.h"
#include "zav-launcher/fsx/rename_retry.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/launch/play.h"
#include "zav-launcher/repair/repair.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-launcher/update/install_command.h"
#include "zav-launcher/update/update_command.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<void, CoreError>;

struct CommandTable {
  std::string_view name;
  std::span<const std::string_view> value_flags;
  std::span<const std::string_view> switches;
};

constexpr std::array<std::string_view, 2> kPlayValues{"root", "seconds"};
constexpr std::array<std::string_view, 1> kPlaySwitches{"launch-check"};
constexpr std::array<std::string_view, 4> kUpdateValues{"root", "seconds", "progress-mb",
                                                        "max-kbps"};
constexpr std::array<std::string_view, 2> kUpdateSwitches{"launch-check", "retry-bad"};
constexpr std::array<std::string_view, 3> kRepairValues{"root", "version", "max-kbps"};
constexpr std::array<std::string_view, 2> kRepairSwitches{"full", "dry-run"};
constexpr std::array<std::string_view, 1> kStatusValues{"root"};
constexpr std::array<std::string_view, 1> kStatusSwitches{"json"};
constexpr std::array<std::string_view, 10> kInstallValues{
    "root",        "base-url",     "channel", "public-key",  "ca-cert",
    "client-args", "registry-key", "seconds", "progress-mb", "max-kbps"};
constexpr std::array<std::string_view, 3> kInstallSwitches{"reset", "launch-check", "retry-bad"};
constexpr std::array<std::string_view, 2> kRollbackValues{"root", "to"};

constexpr std::array<CommandTable, 6> kCommands{{
    {"play", kPlayValues, kPlaySwitches},
    {"update", kUpdateValues, kUpdateSwitches},
    {"repair", kRepairValues, kRepairSwitches},
    {"status", kStatusValues, kStatusSwitches},
    {"install", kInstallValues, kInstallSwitches},
    {"rollback", kRollbackValues, {}},
}};

// A command stopped by an entry that another user owns (a run under another
// account leaves those) names it and what to do, whichever step met it:
// `command` names the command to run again.
Outcome with_remedy(Outcome outcome, const RootFs& in, std::string_view command) {
  if (outcome) return outcome;
  if (auto named = name_another_users_entry(in, outcome.error(), command)) {
    return std::unexpected(std::move(*named));
  }
  return outcome;
}

// The same for a command that held no handle on the root to the end (install
// may make the folder): the root is opened for the failure alone.
Outcome with_remedy_at(Outcome outcome, const fs::path& root, std::string_view command) {
  if (outcome) return outcome;
  auto in = RootFs::open(root);
  if (!in) return outcome;
  return with_remedy(std::move(outcome), *in, command);
}

// The root the caller already opened for `root`, else the root opened now:
// one open per command.
std::expected<RootFs, CoreError> take_root(const fs::path& root, std::optional<RootFs>& held) {
  if (held && held->root() == root) {
    RootFs in = std::move(*held);
    held.reset();
    return in;
  }
  return open_root_to_lock(root);
}

// Whether a command changes the root: one that does refuses while a game runs
// from it, and makes its player folders usable first.
enum class Changes { kRoot, kNothing };

// Runs `command` on the root's handle under the root's exclusive lock, the
// root opened once: its failure, or the lock's, is named from that handle
// (with_remedy). A command that fails leaves no lock file it made: a folder
// refused as not the launcher's keeps exactly the entries it held.
template <typename Command>
Outcome run_locked(const fs::path& root, std::optional<RootFs>& held, std::string_view remedy,
                   Changes changes, Command&& command) {
  auto in = take_root(root, held);
  if (!in) return std::unexpected(std::move(in.error()));
  // Taking the lock would clear the folder: a command that changes nothing
  // reads without it, as status does.
  if (changes == Changes::kNothing && lock_name_holds_empty_folder(*in)) {
    return with_remedy(std::forward<Command>(command)(std::as_const(*in)), *in, remedy);
  }
  auto lock = lock_open_root(*in);
  if (!lock) return with_remedy(std::unexpected(std::move(lock.error())), *in, remedy);
  Outcome outcome;
  if (changes == Changes::kRoot) {
    outcome = refuse_while_game_runs(*in);
    if (outcome) restore_player_folders(*in);
  }
  if (outcome) outcome = std::forward<Command>(command)(std::as_const(*in));
  // A command that changes nothing leaves no lock file it made either.
  if (!outcome || changes == Changes::kNothing) release_failed_root_lock(*in, std::move(*lock));
  return with_remedy(std::move(outcome), *in, remedy);
}

Outcome run_play(const ParsedFlags& flags, std::optional<RootFs>& held, ResultObject& result) {
  auto root = flags.existing_root();
  if (!root) return std::unexpected(std::move(root.error()));
  const bool launch_check = flags.has_switch("launch-check");
  auto seconds = read_seconds(flags);
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  auto in = take_root(*root, held);
  if (!in) return std::unexpected(std::move(in.error()));
  return with_remedy(play(*in, launch_check, *seconds, result), *in, "play");
}

Outcome run_update(const ParsedFlags& flags, std::optional<RootFs>& held, ResultObject& result) {
  auto root = flags.existing_root();
  if (!root) return std::unexpected(std::move(root.error()));
  // The lock comes before the options, so a held lock wins over a bad number.
  return run_locked(*root, held, "update", Changes::kRoot, [&](const RootFs& in) -> Outcome {
    auto options = read_run_options(flags);
    if (!options) return std::unexpected(std::move(options.error()));
    return update(in, *options, result);
  });
}

Outcome run_repair(const ParsedFlags& flags, std::optional<RootFs>& held, ResultObject& result) {
  auto root = flags.existing_root();
  if (!root) return std::unexpected(std::move(root.error()));
  const Changes changes = flags.has_switch("dry-run") ? Changes::kNothing : Changes::kRoot;
  return run_locked(*root, held, "repair", changes, [&](const RootFs& in) -> Outcome {
    RepairArgs args;
    args.full = flags.has_switch("full");
    args.version = flags.optional_value("version");
    args.dry_run = flags.has_switch("dry-run");
    auto max_kbps = read_max_kbps(flags);
    if (!max_kbps) return std::unexpected(std::move(max_kbps.error()));
    args.max_kbps = *max_kbps;
    return repair(in, args, result);
  });
}

Outcome run_status(const ParsedFlags& flags, ResultObject& result) {
  auto text = flags.required_value("root");
  if (!text) return std::unexpected(std::move(text.error()));
  auto root = resolve_root(*text);
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto done = status(*root, result); !done) {
    return with_remedy_at(std::move(done), *root, "status");
  }
  if (!flags.has_switch("json")) {
    for (const auto& [key, value] : result.members().items()) {
      emit_line(key + ": " + compact_json(value));
    }
  }
  return {};
}

Outcome run_install(const ParsedFlags& flags, ResultObject& result) {
  auto text = flags.required_value("root");
  if (!text) return std::unexpected(std::move(text.error()));
  auto root = resolve_root(*text);
  if (!root) return std::unexpected(std::move(root.error()));
  InstallArgs args;
  for (auto [name, field] :
       {std::pair{"base-url", &args.base_url}, std::pair{"channel", &args.channel},
        std::pair{"public-key", &args.public_key}}) {
    auto value = flags.required_value(name);
    if (!value) return std::unexpected(std::move(value.error()));
    *field = std::move(*value);
  }
  args.ca_cert = flags.optional_value("ca-cert");
  if (auto client_args = flags.optional_value("client-args")) {
    args.client_args = split_unicode_whitespace(*client_args);
  }
  if (auto registry_key = flags.optional_value("registry-key")) {
    args.registry_key = std::move(*registry_key);
  }
  args.reset = flags.has_switch("reset");
  auto options = read_run_options(flags);
  if (!options) return std::unexpected(std::move(options.error()));
  return with_remedy_at(install(*root, args, *options, result), *root,
                        args.reset ? "install --reset" : "install");
}

Outcome run_rollback(const ParsedFlags& flags, std::optional<RootFs>& held, ResultObject& result) {
  auto root = flags.existing_root();
  if (!root) return std::unexpected(std::move(root.error()));
  return run_locked(*root, held, "rollback", Changes::kRoot, [&](const RootFs& in) -> Outcome {
    return rollback(in, flags.optional_value("to"), result);
  });
}

Outcome select_and_run(std::span<const std::string> arguments, std::optional<RootFs>& held,
                       ResultObject& result) {
  auto flags = parse_command_flags(arguments);
  if (!flags) return std::unexpected(std::move(flags.error()));
  const std::string& name = arguments.front();
  if (name == "play") return run_play(*flags, held, result);
  if (name == "update") return run_update(*flags, held, result);
  if (name == "repair") return run_repair(*flags, held, result);
  if (name == "status") return run_status(*flags, result);
  if (name == "install") return run_install(*flags, result);
  return run_rollback(*flags, held, result);
}

// Seconds rounded half away from zero to whole milliseconds.
double rounded_seconds(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return std::round(seconds * 1000.0) / 1000.0;
}

}  // namespace

std::expected<ParsedFlags, CoreError> parse_command_flags(std::span<const std::string> arguments) {
  const CommandTable* table = nullptr;
  if (!arguments.empty()) {
    for (const CommandTable& candidate : kCommands) {
      if (candidate.name == arguments.front()) table = &candidate;
    }
  }
  if (table == nullptr) return std::unexpected(core_error(ErrorClass::kUsage, kUsageText));
  return parse_flags(arguments.subspan(1), table->value_flags, table->switches);
}

int run_cli(std::span<const std::string> arguments, std::optional<RootFs> held_root) {
  const auto started = std::chrono::steady_clock::now();
  ResultObject result;
  const Outcome outcome = select_and_run(arguments, held_root, result);

  result.put("command", arguments.empty() ? std::string() : arguments.front());
  result.put("seconds", rounded_seconds(std::chrono::steady_clock::now() - started));
  int exit_code = 0;
  if (!outcome) {
    result.put("outcome", "error");
    result.put("class", std::string(error_class_name(outcome.error().error_class)));
    result.put("message", outcome.error().message);
    exit_code = error_class_exit_code(outcome.error().error_class);
  }
  result.put("exit", static_cast<std::uint64_t>(exit_code));
  result.put("rename_retries", rename_retries());
  // A result its caller cannot read is no success.
  if (!emit_line("result " + result.serialize()) && exit_code == 0) {
    exit_code = error_class_exit_code(ErrorClass::kOther);
  }
  return exit_code;
}

}  // namespace zav_launcher
