#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher-platform/child_process.h"
#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/state/state_document.h"
#include "zav-release/records.h"

namespace zav_launcher {

// The value of ZAV_LOGIN for the client's arguments: "host:port" when they are
// exactly a host (ASCII letters, digits, "-", "." and ":", optionally in one
// pair of brackets) and a decimal port up to 65535 with an optional "+";
// none otherwise.
std::optional<std::string> zav_login_value(const std::vector<std::string>& client_args);

// The client's process: its arguments, the release folder as working folder,
// null standard streams, ZAV_S3_X64_TRACE naming the trace file, ZAV_LOGIN by
// the rule above, ZAV_FAULT removed and everything else inherited.
zav_launcher_platform::ChildCommand build_client_command(
    const std::filesystem::path& executable, const std::filesystem::path& version_folder,
    const std::vector<std::string>& client_args, const std::filesystem::path& trace_path);

// A failure at `path` in one of the folders the client needs: another user's
// entry there is named with what to do about it (the launcher's own fault,
// never the release's).
CoreError client_folder_error(const RootFs& in, const std::filesystem::path& path, IoError&& error);

// Creates userdata/ and logs/ and writes the client's registry values, the
// common first steps of every start.
std::expected<void, CoreError> prepare_client_start(const RootFs& in, const State& state,
                                                    std::string_view release_id);

// Starts the client of a release and writes "phase=launch release={} pid={}".
// The entry is opened once, without following links, its content is checked
// against the manifest through that descriptor, and that very descriptor is
// what starts: a file swapped in at the name after the check never runs. An
// entry that does not match is refused before anything starts.
std::expected<zav_launcher_platform::ChildProcess, CoreError> start_client(
    const RootFs& in, const State& state, std::string_view release_id,
    const zav_release::Manifest& manifest);

// A plain start: prepares, starts and lets go of the client (it keeps running
// after the worker exits). The trace file of an earlier start stays.
std::expected<void, CoreError> launch_client(const RootFs& in, const State& state,
                                             std::string_view release_id,
                                             const zav_release::Manifest& manifest);

}  // namespace zav_launcher
