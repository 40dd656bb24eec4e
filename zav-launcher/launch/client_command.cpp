#include "zav-launcher/launch/client_command.h"

#include <algorithm>

#include "zav-launcher-platform/file_seek.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/small_record.h"
#include "zav-launcher/core/worker_lines.h"
#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/launch/client_registry.h"
#include "zav-launcher/state/own_entry.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-portable/ascii.h"
#include "zav-portable/text.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

bool is_host_char(char c) {
  return zav_portable::is_ascii_alnum(c) || c == '-' || c == '.' || c == ':';
}

}  // namespace

std::optional<std::string> zav_login_value(const std::vector<std::string>& client_args) {
  if (client_args.size() != 2) return std::nullopt;
  std::string_view host = client_args[0];
  const std::string& port = client_args[1];
  if (!zav_portable::parse_decimal(port, 65535) || host.empty()) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
  }
  for (char c : host) {
    if (!is_host_char(c)) return std::nullopt;
  }
  return std::string(host) + ":" + port;
}

zav_launcher_platform::ChildCommand build_client_command(
    const fs::path& executable, const fs::path& version_folder,
    const std::vector<std::string>& client_args, const fs::path& trace_path) {
  zav_launcher_platform::ChildCommand command;
  command.executable = executable;
  command.arguments = client_args;
  command.working_directory = version_folder;
  command.environment["ZAV_S3_X64_TRACE"] = trace_path.string();
  command.environment["ZAV_FAULT"] = std::nullopt;
  command.environment["ZAV_LOGIN"] = zav_login_value(client_args);
  return command;
}

CoreError client_folder_error(const RootFs& in, const fs::path& path, IoError&& error) {
  if (auto foreign = another_users_entry_error(in, path, error, "play")) return std::move(*foreign);
  return path_io_error(path, std::move(error));
}

namespace {

// Whether the client can make files in userdata and logs (its saves, its
// trace). A folder left to another user may still be readable (a run under
// sudo leaves 755): only making a file tells, and the client's first one
// would fail. The file has no name where the system allows it, so a kill
// leaves nothing behind; elsewhere it takes the probe's name, which no client
// uses and the launcher's sweep and folder rules know as its own. A failure
// names the folder.
std::expected<void, CoreError> check_client_can_write(const RootFs& in) {
  for (const fs::path& folder : {in.root() / "userdata", in.root() / "logs"}) {
    auto dir = in.open_dir(folder);
    if (!dir) return std::unexpected(client_folder_error(in, folder, std::move(dir.error())));
    auto unnamed = zav_launcher_platform::File::create_unnamed_at(dir->get());
    if (unnamed) continue;
    if (unnamed.error() != std::errc::operation_not_supported) {
      return std::unexpected(client_folder_error(in, folder, IoError::from(unnamed.error())));
    }
    const std::string name = write_probe_name(zav_launcher_platform::own_process_id());
    const fs::path probe = folder / name;
    // A player's file of the probe's name is kept, and named.
    if (auto cleared = clear_own_name(*dir, name, probe, OwnMade::kEmptyFile, "write probe");
        !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    auto made = in.create_new(probe);
    if (!made && made.error().code == std::errc::file_exists) {
      return std::unexpected(
          name_taken_error(in, probe, OwnMade::kEmptyFile, "write probe", std::move(made.error())));
    }
    if (!made) return std::unexpected(client_folder_error(in, folder, std::move(made.error())));
    if (auto removed = in.remove_file(probe); !removed) {
      return std::unexpected(client_folder_error(in, folder, std::move(removed.error())));
    }
  }
  return {};
}

// The program a script entry names on its "#!" line, if it is one.
std::optional<std::string> script_interpreter(zav_launcher_platform::File& program) {
  constexpr std::size_t kLineCap = 256;
  if (!zav_launcher_platform::seek_file(program, 0)) return std::nullopt;
  auto head = program.read_up_to(kLineCap);
  if (!head || !head->starts_with("#!")) return std::nullopt;
  const std::string_view line = std::string_view(*head).substr(2);
  const std::size_t from = line.find_first_not_of(" \t");
  if (from == std::string_view::npos) return std::nullopt;
  const std::size_t to = line.find_first_of(" \t\r\n", from);
  return std::string(line.substr(from, to == std::string_view::npos ? to : to - from));
}

// Why an entry that matched its manifest did not start. A script the system
// finds no program for lacks its interpreter, which no repair of the release
// brings back.
CoreError start_failure(zav_launcher_platform::File& program, const fs::path& executable,
                        std::error_code error) {
  const std::string what = "client entry " + path_display(executable) + " cannot be started: ";
  if (error == std::errc::no_such_file_or_directory) {
    if (auto interpreter = script_interpreter(program)) {
      return core_error(ErrorClass::kOther, what + "its interpreter " + *interpreter +
                                                " is missing; install " + *interpreter +
                                                " and start the game again");
    }
  }
  return core_error(ErrorClass::kOther, what + IoError::from(error).display());
}

// The phase trace's name: a link, a pipe or a second name goes as a scratch
// name does; anything else but the launcher's file is named by the one rule.
std::expected<void, CoreError> check_trace_name(const RootFs& in, const fs::path& trace_path) {
  auto logs = in.open_dir(trace_path.parent_path());
  if (!logs) {
    return std::unexpected(
        client_folder_error(in, trace_path.parent_path(), std::move(logs.error())));
  }
  const fs::path name = trace_path.filename();
  if (auto found = in.stat(trace_path); found && found->kind != EntryKind::kDirectory &&
                                        (found->kind != EntryKind::kFile || found->links > 1)) {
    if (auto removed = zav_launcher_platform::remove_file_at(logs->get(), name);
        !removed && removed.error() != std::errc::no_such_file_or_directory &&
        removed.error() != std::errc::is_a_directory) {
      return std::unexpected(client_folder_error(in, trace_path, IoError::from(removed.error())));
    }
  }
  return check_own_name(*logs, name, trace_path, OwnMade::kFile, "phase trace");
}

}  // namespace

std::expected<void, CoreError> prepare_client_start(const RootFs& in, const State& state,
                                                    std::string_view release_id) {
  const fs::path& root = in.root();
  for (const fs::path& folder : {root / "userdata", root / "logs"}) {
    if (auto made = in.create_dirs(folder); !made) {
      return std::unexpected(client_folder_error(in, folder, std::move(made.error())));
    }
  }
  // The client writes its trace to this path: a planted link, a pipe or a
  // file with a second name that may be outside would take its writes
  // elsewhere or block them, and goes (the name, never what it leads to); a
  // folder there is the player's, and is named.
  const fs::path trace_path = trace_log_path(root, release_id);
  if (auto trace = check_trace_name(in, trace_path); !trace) return trace;
  if (auto writable = check_client_can_write(in); !writable) return writable;
  return write_client_registry(state.registry_key, version_dir(root, release_id),
                               root / "userdata");
}

std::expected<zav_launcher_platform::ChildProcess, CoreError> start_client(
    const RootFs& in, const State& state, std::string_view release_id,
    const zav_release::Manifest& manifest) {
  const fs::path& root = in.root();
  const fs::path version_folder = version_dir(root, release_id);
  const fs::path executable = release_file_path(version_folder, manifest.entry);
  auto refuse = [&](const std::string& why) {
    return std::unexpected(
        core_error(ErrorClass::kVerification,
                   "client entry " + path_display(executable) + " " + why + "; run repair"));
  };
  const auto listed = std::find_if(manifest.files.begin(), manifest.files.end(),
                                   [&](const auto& file) { return file.path == manifest.entry; });
  if (listed == manifest.files.end()) return refuse("is not a file of the release");
  // Checked now and started through the same descriptor: a link on the way or
  // a file swapped in after the check is never what runs. A second name of
  // the file (a hard link to a program elsewhere, a copy put in its place)
  // shows in its content.
  auto program = in.open_read(executable);
  if (!program) return refuse("cannot be started: " + program.error().display());
  Sha256 hash;
  auto hashed = hash_reader(*program, hash);
  if (!hashed) return refuse("cannot be read: " + hashed.error().display());
  if (*hashed != listed->size || hash.finish_hex() != listed->sha256) {
    return refuse("does not have the manifest hash");
  }
  // Repair gives the bits back, as the quick check judges them.
  auto info = stat_open_file(*program);
  if (!info) return refuse("cannot be read: " + info.error().display());
  if (!is_executable_mode(info->mode)) return refuse("has lost its execute permission");
  // The client starts in the release folder reached the same way, so a link
  // swapped in for it now leaves the client where the launcher checked.
  auto folder = in.open_dir(version_folder);
  if (!folder) return std::unexpected(path_io_error(version_folder, std::move(folder.error())));
  auto command = build_client_command(executable, version_folder, state.client_args,
                                      trace_log_path(root, release_id));
  command.executable_descriptor = program->native_handle();
  command.working_directory_descriptor = folder->get();
  auto child = zav_launcher_platform::ChildProcess::spawn(command);
  if (!child) return std::unexpected(start_failure(*program, executable, child.error()));
  emit_line("phase=launch release=" + std::string(release_id) +
            " pid=" + std::to_string(child->id()));
  return std::move(*child);
}

std::expected<void, CoreError> launch_client(const RootFs& in, const State& state,
                                             std::string_view release_id,
                                             const zav_release::Manifest& manifest) {
  if (auto prepared = prepare_client_start(in, state, release_id); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  auto child = start_client(in, state, release_id, manifest);
  if (!child) return std::unexpected(std::move(child.error()));
  child->detach();
  return {};
}

}  // namespace zav_launcher
