#include "zav-launcher-ui/main/modes.h"

#include <cstdio>
#include <filesystem>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/own_executable.h"
#include "zav-launcher-platform/process_signals.h"
#include "zav-launcher-platform/single_instance.h"
#include "zav-launcher-platform/stdout_guard.h"
#include "zav-launcher-platform/web_view_runtime.h"
#include "zav-launcher-ui/config/distribution.h"
#include "zav-launcher-ui/config/settings_file.h"
#include "zav-launcher-ui/crash/crash_data.h"
#include "zav-launcher-ui/identity/build_identity.h"
#include "zav-launcher-ui/main/data_folder.h"
#include "zav-launcher-ui/worker/worker_args.h"
#include "zav-launcher/cli/run_cli.h"
#include "zav-launcher/core/result_object.h"
#include "zav-launcher/core/worker_lines.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/repair/remove_installation.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-portable/system_error_text.h"

namespace zav_launcher_ui {

namespace fs = std::filesystem;

namespace {

// Through the one locked writer, so no other thread's line cuts into it.
void write_line(std::FILE* stream, const std::string& text) {
  using zav_launcher_platform::StandardStream;
  zav_launcher_platform::write_whole_line(
      stream == stderr ? StandardStream::kError : StandardStream::kOutput, text + "\n");
}

}  // namespace

int refuse_worker(std::span<const std::string> arguments, std::string_view error_class,
                  int exit_code, const std::string& message) {
  zav_launcher::ResultObject refusal;
  refusal.put("command",
              arguments.empty() ? nlohmann::json(nullptr) : nlohmann::json(arguments.front()));
  refusal.put("outcome", "error");
  refusal.put("class", std::string(error_class));
  refusal.put("exit", exit_code);
  refusal.put("message", message);
  zav_launcher::emit_line("result " + refusal.serialize());
  return exit_code;
}

int run_worker(std::span<const std::string> arguments) {
  // First, before anything can start a thread or a client.
  zav_launcher_platform::end_with_parent();
  // A worker started without a standard output at all runs nothing: no caller
  // could read its result, and the first file it opened would take the
  // output's number and receive its lines.
  if (auto protected_stdout = zav_launcher_platform::protect_stdout(); !protected_stdout) {
    return refuse_worker(
        arguments, "io", 1,
        "protect worker output: " + zav_portable::system_error_text(protected_stdout.error()));
  }
  // A reader that went away must not end the command half-way: its lines are
  // dropped and the work goes on.
  zav_launcher_platform::ignore_broken_pipe();
  auto allowed = check_worker_args(arguments);
  if (!allowed) {
    const zav_launcher::ErrorClass error_class = allowed.error().error_class;
    return refuse_worker(arguments, zav_launcher::error_class_name(error_class),
                         zav_launcher::error_class_exit_code(error_class), allowed.error().message);
  }
  // The root the check opened is the one the command works in.
  return zav_launcher::run_cli(arguments, std::move(*allowed));
}

int self_check(std::uint64_t build_seq) {
  auto failure = [](const std::string& text) {
    write_line(stderr, text);
    return 1;
  };
  auto executable = zav_launcher_platform::own_executable_path();
  if (!executable)
    return failure("launcher executable: " + zav_portable::system_error_text(executable.error()));
  if (auto distribution = load_distribution(distribution_path(*executable)); !distribution) {
    return failure(distribution.error());
  }
  if (auto runtime = zav_launcher_platform::web_view_runtime_version(); !runtime) {
    return failure("WebView2 runtime: " + runtime.error());
  }
  write_line(stdout, identity_line(build_seq));
  return 0;
}

namespace {

// The saved installation folder, as the settings file holds it and resolved.
struct SavedRoot {
  std::string text;
  fs::path root;
};

std::optional<SavedRoot> saved_root() {
  auto settings = settings_path();
  if (!settings) return std::nullopt;
  auto saved = load_settings(*settings);
  if (!saved || !*saved) return std::nullopt;
  auto root = zav_launcher::resolve_root(**saved);
  if (!root) return std::nullopt;
  return SavedRoot{std::move(**saved), std::move(*root)};
}

// Looked at from the root's own handle: a link inside the root is not
// followed, so only a state file of the root's own makes an installation.
bool holds_state_file(const fs::path& root) {
  auto in = zav_launcher::RootFs::open(root);
  if (!in) return false;
  auto status = in->stat(zav_launcher::state_json_path(root));
  return status && status->kind == zav_launcher::EntryKind::kFile;
}

}  // namespace

std::optional<std::string> find_installation() {
  auto saved = saved_root();
  if (!saved || !holds_state_file(saved->root)) return std::nullopt;
  return std::move(saved->text);
}

int uninstall_game() {
  auto saved = saved_root();
  if (!saved) return 0;
  if (!holds_state_file(saved->root)) {
    // No installation, but perhaps what a removal cut short after state.json
    // left: its lock file and the emptied folder go, without a word.
    (void)zav_launcher::remove_emptied_root(saved->root);
    return 0;
  }
  std::expected<bool, zav_launcher::CoreError> removed =
      zav_launcher::remove_installation(saved->root);
  if (auto settings = settings_path()) {
    (void)zav_launcher::remove_path(launcher_data_folder(*settings) / kPipelineCacheName);
  }
  if (!removed) {
    write_line(stdout, removed.error().message);
    return 1;
  }
  if (!*removed) write_line(stdout, zav_launcher::kept_files_text(saved->text, saved->root));
  return 0;
}

int uninstall_query() {
  auto settings = settings_path();
  {
    // Without a data folder the lock can still live in the runtime folder.
    // Only looked at: a query must not leave a lock file or folder behind.
    const fs::path data_folder = settings ? launcher_data_folder(*settings) : fs::path();
    const fs::path lock_path = zav_launcher_platform::instance_lock_path(data_folder);
    if (lock_path.is_absolute()) {
      auto held = zav_launcher_platform::instance_lock_held(lock_path);
      if (held && *held) return 3;
    }
  }
  if (settings) (void)crash_data_paths(*settings);
  if (auto installation = find_installation()) write_line(stdout, *installation);
  return 0;
}

}  // namespace zav_launcher_ui
