/*
 * Loads, checks and saves state.json and the trust key beside it, all through an open RootFs.
 * load_state is the full path: it checks the root's links, reads the state document, then reads
 * the key and compares it with the one the state records. load_state_document takes the bytes
 * through the format probe, the strict read, the canonical check and the field checks, and stops
 * at the first that fails. read_trust_floor reads the same file leniently and gives nothing back
 * instead of an error. save_state writes the canonical bytes atomically under the same size limit
 * that reading applies.
 */
#include "zav-launcher/state/state_store.h"

#include <algorithm>

#include "zav-launcher/core/unicode_text.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/state/atomic_write.h"
#include "zav-launcher/state/housekeeping.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-release/path.h"
#include "zav-release/quoted_form.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

// Returns the unexpected itself, not an expected, so functions with different value types can all
// return it.
std::unexpected<CoreError> fail(ErrorClass error_class, std::string message) {
  return std::unexpected(CoreError{std::move(message), error_class});
}

// Refuses a document of another format with advice that fits its age. It must run before the
// strict read, whose complaint about some field would hide that the document belongs to a
// different launcher.
std::expected<void, CoreError> check_format(const fs::path& path, std::string_view bytes) {
  zav_release::JsonReader reader(bytes);
  // The probe skips everything but the format, so a lone surrogate inside a skipped value must not
  // keep it from learning the number.
  reader.allow_lone_surrogates_in_skipped_values();
  StateProbe probe_value;
  std::optional<StateProbe> probe;
  if (read_value(reader, probe_value) && reader.finish()) probe = probe_value;
  if (!probe || probe->format == STATE_FORMAT) return {};  // the strict read says what is wrong
  const std::string shown = path_display(path);
  const std::string format = std::to_string(probe->format);
  // With STATE_FORMAT at 2, formats 0 and 1 land here and are told to reset, format 1 with the
  // extra note; 3 and up fall through to the newer launcher message.
  if (probe->format < STATE_FORMAT) {
    const std::string note =
        probe->format == 1
            ? " (format 1 is from before S9-L5, which removed the release compat block)"
            : "";
    return fail(ErrorClass::kUnsupported,
                shown + ": state format " + format + " is not supported" + note +
                    "; this launcher reads format " + std::to_string(STATE_FORMAT) +
                    ". Run zav-launcher install --reset with the install's flags: it keeps "
                    "userdata/ and installs again");
  }
  return fail(ErrorClass::kUnsupported,
              shown + ": state format " + format + " was written by a newer launcher; this is " +
                  "revision " + std::to_string(LAUNCHER_REVISION) + " (state format " +
                  std::to_string(STATE_FORMAT) + "): install the current zav-launcher");
}

// Checks what the field types cannot express. The ids are checked for form before the references
// are looked up.
std::expected<void, CoreError> check_fields(const State& state) {
  for (const auto& [id, entry] : state.versions) {
    if (auto checked = check_state_release_id(id); !checked) return checked;
  }
  for (const auto* id : {&state.active, &state.fallback}) {
    if (!*id) continue;
    if (auto checked = check_state_release_id(**id); !checked) return checked;
  }
  if (auto message = check_base_url(state.base_url)) {
    return fail(ErrorClass::kStateCorrupt, "state.json base_url: " + *message);
  }
  // The channel must be a single path segment: not empty, without a slash, and valid as a release
  // path.
  if (state.channel.empty() || state.channel.find('/') != std::string::npos ||
      !zav_release::validate_release_path(state.channel)) {
    return fail(ErrorClass::kStateCorrupt,
                "state.json channel " + zav_release::quoted_form(state.channel) + " is invalid");
  }
  for (const auto* id : {&state.active, &state.fallback}) {
    if (*id && !state.versions.contains(**id)) {
      // The id goes into the message unquoted; its form has already passed check_state_release_id
      // above.
      return fail(ErrorClass::kStateCorrupt, **id + " is referenced but has no version entry");
    }
  }
  return {};
}

// Each failure here has the class kStateCorrupt, a missing file included; load_state then decides
// whether an unfinished removal explains it.
std::expected<zav_release::TrustedKey, CoreError> load_trust_key(const RootFs& in,
                                                                 const State& state) {
  const fs::path path = trust_key_path(in.root());
  auto bytes = read_file_capped(in, path, kTrustKeyMaxBytes);
  if (!bytes) {
    return fail(ErrorClass::kStateCorrupt, path_display(path) + ": " + bytes.error().display());
  }
  if (!is_valid_utf8(*bytes)) {
    return fail(ErrorClass::kStateCorrupt, "trust/minisign.pub is not UTF-8");
  }
  auto key = zav_release::parse_public_key_text(*bytes);
  if (!key) {
    return fail(ErrorClass::kStateCorrupt, "trust/minisign.pub: " + key.error().display());
  }
  // The key is held twice, in its own file and in state.json, and the two must agree, so replacing
  // just one of them makes the load fail.
  if (key->line != state.public_key) {
    return fail(ErrorClass::kStateCorrupt,
                "trust/minisign.pub differs from the key recorded in state.json");
  }
  return std::move(*key);
}

std::unexpected<CoreError> not_installed(const fs::path& root) {
  return fail(ErrorClass::kUsage, path_display(root) + " is not installed; run install");
}

// Shared by the full load and read_trust_floor, so both apply the same size cap.
IoResult<std::string> read_state_bytes(const RootFs& in) {
  return read_file_capped(in, state_json_path(in.root()), kStateMaxBytes);
}

}  // namespace

std::expected<RootFs, CoreError> open_installed_root(const fs::path& root) {
  auto in = RootFs::open(root);
  if (in) return std::move(*in);
  // The link check comes before the not-found test, so a root that is itself refused gets that
  // error and not the advice to run install.
  if (auto itself = check_root_itself(root); !itself) return std::unexpected(itself.error());
  if (in.error().is_not_found()) return not_installed(root);
  return fail(ErrorClass::kStateCorrupt,
              path_display(state_json_path(root)) + ": " + in.error().display());
}

std::expected<State, CoreError> load_state_document(const RootFs& in) {
  const fs::path& root = in.root();
  const fs::path path = state_json_path(root);
  auto bytes = read_state_bytes(in);
  if (!bytes) {
    // Only a missing file leads to the questions about the folder's shape; another read error,
    // such as a file over the cap, is reported as it is.
    if (bytes.error().is_not_found()) {
      if (root_is_empty(in)) return not_installed(root);
      // A folder without the launcher's mark is no installation that lost its
      // state, whatever names it holds: install --reset is not offered. One
      // holding only what a killed install or a first start leaves is taken
      // by a plain install.
      switch (folder_shape(in)) {
        case FolderShape::kOtherFiles:
          return std::unexpected(other_files_error(root));
        case FolderShape::kNew:
          return not_installed(root);
        case FolderShape::kInstallation:
        case FolderShape::kLostState:
          break;
      }
      return fail(
          ErrorClass::kStateCorrupt,
          path_display(path) + " is missing in a non-empty root; only install --reset recovers it");
    }
    return fail(ErrorClass::kStateCorrupt, path_display(path) + ": " + bytes.error().display());
  }

  if (auto format = check_format(path, *bytes); !format) return std::unexpected(format.error());
  auto state = zav_release::read_strict<State>(*bytes);
  if (!state) {
    return fail(ErrorClass::kStateCorrupt, path_display(path) + ": " + state.error().text());
  }
  // A document that parses can still be refused here, for instance one edited by hand with extra
  // spaces: the bytes must be those that canonical_json would write.
  if (!zav_release::is_canonical(*bytes, *state)) {
    return fail(ErrorClass::kStateCorrupt, path_display(path) + " is not in canonical form");
  }
  if (auto fields = check_fields(*state); !fields) return std::unexpected(fields.error());
  return std::move(*state);
}

// True when the trust key is gone and so is every name in kRemovedBeforeTheKey. If even one of
// those names remains, the key was lost in some other way, and load_state reports the key's own
// error.
bool removal_cut_short(const RootFs& in) {
  const fs::path& root = in.root();
  if (in.exists(trust_key_path(root))) return false;
  return std::ranges::none_of(kRemovedBeforeTheKey,
                              [&](std::string_view name) { return in.exists(root / name); });
}

CoreError removal_cut_short_error(const fs::path& root) {
  return core_error(ErrorClass::kStateCorrupt,
                    path_display(root) +
                        " is an installation whose removal was cut short; run the uninstaller "
                        "again to finish it, or run install to install the game again");
}

std::expected<LoadedState, CoreError> load_state(const RootFs& in) {
  // Comes first, so that a refused link in the root's layout stops the load before state.json or
  // the key is read.
  if (auto links = check_root_links(in); !links) return std::unexpected(links.error());
  auto state = load_state_document(in);
  if (!state) return std::unexpected(std::move(state.error()));
  auto key = load_trust_key(in, *state);
  // A key file that exists but cannot be read or does not match keeps its own error, since
  // removal_cut_short is false while the file is there.
  if (!key) {
    if (removal_cut_short(in)) return std::unexpected(removal_cut_short_error(in.root()));
    return std::unexpected(key.error());
  }
  return LoadedState{std::move(*state), std::move(*key)};
}

// Writes what it is given without running check_fields, so the caller must keep the ids, the
// channel and the references valid; otherwise the next load refuses the file.
std::expected<void, CoreError> save_state(const RootFs& in, const State& state,
                                          std::optional<std::string_view> fault_point_name) {
  const std::string bytes = canonical_json(state);
  // Tested before anything is written, so an oversized state leaves the existing state.json alone.
  // A size of exactly kStateMaxBytes still passes.
  if (bytes.size() > kStateMaxBytes) {
    return fail(ErrorClass::kOther, "state.json would exceed 64 KiB");
  }
  // The root's one handle from the temporary's creation to the folder's
  // flush: a root swapped for a link on the way takes nothing elsewhere.
  return write_file_atomic(in, in.root() / "state.json.tmp", state_json_path(in.root()), bytes,
                           fault_point_name);
}

// Gives the recorded trust only to a caller with the same channel, base URL and public key; a
// difference in one of them yields nothing. The format, the canonical form and the ids are not
// checked, so a state that load_state refuses can still supply its floor.
std::optional<TrustFloor> read_trust_floor(const RootFs& in, std::string_view channel,
                                           std::string_view base_url, std::string_view public_key) {
  auto bytes = read_state_bytes(in);
  if (!bytes) return std::nullopt;
  auto floor = zav_release::read_strict<Floor>(*bytes);
  // Without an accepted pointer there is nothing to hold on to, even when a trust_origin is
  // recorded.
  if (!floor || !floor->accepted) return std::nullopt;
  if (floor->channel != channel || floor->base_url != base_url || floor->public_key != public_key) {
    return std::nullopt;
  }
  return TrustFloor{std::move(*floor->accepted), std::move(floor->trust_origin)};
}

std::optional<std::string> check_base_url(std::string_view url) {
  // The comparison is case-sensitive, so a scheme written in capitals is refused.
  if (url.size() < 8 || !url.starts_with("https://")) return "must be an https:// URL";
  // These characters are refused anywhere in the URL, so an @ in the path fails as well.
  if (url.find_first_of("@?#") != std::string_view::npos) {
    return "must not contain credentials, a query or a fragment";
  }
  if (!url.ends_with('/')) return "must end with /";
  return std::nullopt;
}

std::expected<void, CoreError> check_state_release_id(std::string_view id) {
  // The limit counts bytes, not characters: 24 pass and 25 fail, and an id with letters outside
  // ASCII reaches it sooner.
  if (id.empty() || id.size() > 24 || id.find('/') != std::string_view::npos ||
      !zav_release::validate_release_path(id)) {
    return fail(ErrorClass::kStateCorrupt,
                "invalid release id " + zav_release::quoted_form(id) + " in state");
  }
  return {};
}

// Passes or fails the folder by its length; the length itself appears only in the error text.
std::expected<void, CoreError> utf16_len(const fs::path& root) {
  const std::string text = name_text(root);
  // Counts UTF-16 units, so a character above U+FFFF counts as two, although the message calls
  // them characters. A root of exactly kMaxRootUtf16 units is accepted.
  const std::size_t units = utf16_length(text);
  if (units > kMaxRootUtf16) {
    return fail(ErrorClass::kUnsupported,
                "install folder is too long: " + std::to_string(units) +
                    " characters, the game supports at most " + std::to_string(kMaxRootUtf16) +
                    " (the game's longest file path must fit its 256-character buffers); choose "
                    "a shorter folder such as C:\\Games\\Tarvenholt");
  }
  return {};
}

}  // namespace zav_launcher
