#include "zav-launcher/cli/status.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/meta/meta_cache.h"
#include "zav-launcher/state/housekeeping.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-launcher/state/state_store.h"
#include "zav-portable/json_value.h"
#include "zav-portable/saturating.h"
#include "zav-release/documents.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How long past its expiry a pointer still counts as current, for clocks
// that run a little behind the publisher's.
constexpr std::uint64_t kExpirySkewSecs = 300;

// The active release's folder against its cached manifest, names and sizes only.
json quick_check(const RootFs& in, const LoadedState& loaded, const std::string& active) {
  const auto entry = loaded.state.versions.find(active);
  const std::string recorded =
      entry == loaded.state.versions.end() ? std::string() : entry->second.manifest_sha256;
  // The folder is walked while the manifest loads and is checked: neither
  // needs the other until the comparison.
  // Reached from the root's handle: a link at any level is met, never followed.
  std::future<TreeScanPtr> scan =
      std::async(std::launch::async,
                 [&in, folder = version_dir(in.root(), active)] { return scan_tree(in, folder); });
  auto manifest = load_cached_manifest(in, loaded.key, active, recorded);
  if (!manifest) return json{{"ok", false}, {"error", manifest.error().message}};
  const TreeScanPtr scanned = scan.get();
  auto diff =
      compare_scanned_tree(*scanned, manifest->manifest.files, false, manifest->manifest.entry);
  if (!diff) return json{{"ok", false}, {"error", diff.error().display()}};
  return json{{"ok", diff->empty()},
              {"missing", diff->missing.size()},
              {"changed", diff->changed.size()},
              {"extra", diff->extra.size()},
              {"reparse", diff->reparse.size()}};
}

// The cached channel pointer, when it reads and verifies; only reported, never judged.
std::optional<json> cached_pointer(const RootFs& in, const zav_release::TrustedKey& key,
                                   std::uint64_t now) {
  const fs::path& root = in.root();
  auto document = read_file_capped(in, root / "meta" / "_channel.json", kChannelDocumentBound);
  auto signature = read_file_capped(in, root / "meta" / "_channel.json.minisig", kSignatureBound);
  if (!document || !signature) return std::nullopt;
  auto verified = zav_release::verify_channel(key, *document, *signature);
  if (!verified) return std::nullopt;
  const auto& pointer = verified->channel;
  const std::uint64_t grace_end =
      zav_portable::saturating_add(pointer.expires_unix, kExpirySkewSecs);
  return json{{"seq", pointer.seq},
              {"release", pointer.release_id},
              {"issued_unix", pointer.issued_unix},
              {"expires_unix", pointer.expires_unix},
              {"age_secs", now > pointer.issued_unix ? now - pointer.issued_unix : 0},
              {"expired", grace_end < now}};
}

}  // namespace

std::expected<void, CoreError> status(const fs::path& root, ResultObject& result) {
  return status_at(root, zav_launcher_platform::unix_now(), result);
}

std::expected<void, CoreError> status_at(const fs::path& root, std::uint64_t now,
                                         ResultObject& result) {
  // Opened once; an absent root is the not-installed answer, as a root
  // without its state is.
  auto opened = open_installed_root(root);
  auto loaded = opened ? load_state(*opened) : std::unexpected(std::move(opened.error()));
  if (!loaded) {
    if (loaded.error().error_class != ErrorClass::kUsage)
      return std::unexpected(std::move(loaded.error()));
    result.put("outcome", "not-installed");
    result.put("active", nullptr);
    return {};
  }
  // Whatever every other command refuses at the launcher's own names, status
  // does not call ok.
  if (auto lock = check_lock_name(*opened); !lock) return lock;
  if (auto names = check_launcher_names(*opened); !names) return names;
  // The client cannot start while a file stands at one of its folders.
  if (auto folders = check_player_folders(*opened); !folders) return folders;
  restore_player_folders(*opened);
  const State& state = loaded->state;
  result.put("outcome", "ok");
  result.put("channel", state.channel);
  result.put("active", zav_portable::or_null(state.active));
  result.put("fallback", zav_portable::or_null(state.fallback));
  result.put("versions", versions_value(state));
  result.put("accepted", state.accepted ? accepted_value(*state.accepted) : json(nullptr));
  result.put("trust_origin", zav_portable::or_null(state.trust_origin));
  result.put("bad_manifests", string_list_value(state.bad_manifests));
  if (state.active) result.put("quick_check", quick_check(*opened, *loaded, *state.active));
  if (auto pointer = cached_pointer(*opened, loaded->key, now))
    result.put("pointer", std::move(*pointer));
  return {};
}

}  // namespace zav_launcher
