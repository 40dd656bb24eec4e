/*
 * Keeps two small JSON records for the launcher's self-update: a Store of accepted, bad and struck
 * builds, and a Pending record for one staged update. The field tables drive both directions, so
 * parsing and writing stay in step. The load functions add a size-capped read to the parsers, and
 * the save functions write a temporary sibling and rename it over the target. Strikes and bad
 * marks are load, change, save rounds that take no lock here, so callers must keep two rounds on
 * one path from overlapping.
 */
#include "zav-launcher/selfupdate/store.h"

#include <algorithm>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/state/atomic_write.h"
#include "zav-release/json_record.h"
#include "zav-release/path.h"

namespace zav_launcher {

namespace fs = std::filesystem;
using zav_release::CanonicalWriter;
using zav_release::JsonField;
using zav_release::JsonReader;
using zav_release::Presence;

namespace {

// An explicit null in a field that may be left out reads as left out.
template <auto Member>
bool read_nullable(JsonReader& r,
                   typename zav_release::detail::MemberOf<decltype(Member)>::Class& obj) {
  // A null leaves the member as it was, which is its default in a freshly made record. A false
  // from try_null can also mean the reader has failed, hence the second check before reading a
  // value.
  if (r.try_null()) return true;
  if (r.failed()) return false;
  return read_value(r, obj.*Member);
}

template <auto Member>
constexpr auto optional_field(std::string_view key) {
  using Class = typename zav_release::detail::MemberOf<decltype(Member)>::Class;
  return JsonField<Class>{key, &read_nullable<Member>, &zav_release::detail::write_member<Member>,
                          Presence::Optional};
}

}  // namespace

// The record templates find these overloads by argument-dependent lookup, so they belong in the
// namespace of the types, not in the unnamed one.
bool read_value(JsonReader& r, StoreAccepted& v);
void write_value(CanonicalWriter& w, const StoreAccepted& v);
bool read_value(JsonReader& r, Store& v);
void write_value(CanonicalWriter& w, const Store& v);
bool read_value(JsonReader& r, Pending& v);
void write_value(CanonicalWriter& w, const Pending& v);

namespace {

constexpr JsonField<StoreAccepted> kAcceptedFields[] = {
    zav_release::json_field<&StoreAccepted::seq>("seq"),
    zav_release::json_field<&StoreAccepted::sha256>("sha256"),
};

// Every key may be missing, but "accepted" lacks the null-tolerant reader: an explicit null there
// goes to the ordinary member reader.
constexpr JsonField<Store> kStoreFields[] = {
    optional_field<&Store::trust>("trust"),
    zav_release::json_field<&Store::accepted>("accepted", Presence::Optional),
    optional_field<&Store::bad>("bad"),
    optional_field<&Store::strikes>("strikes"),
};

constexpr JsonField<Pending> kPendingFields[] = {
    zav_release::json_field<&Pending::seq>("seq"),
    zav_release::json_field<&Pending::version>("version"),
    zav_release::json_field<&Pending::sha256>("sha256"),
    zav_release::json_field<&Pending::size>("size"),
    optional_field<&Pending::attempts>("attempts"),
    optional_field<&Pending::trials>("trials"),
};

void keep_last(std::vector<std::uint64_t>& list) {
  // Entries are appended at the end, so the oldest go first: two over the cap drops the first two.
  // The size check also keeps the subtraction from reaching before begin().
  if (list.size() > kSelfUpdateListCap) list.erase(list.begin(), list.end() - kSelfUpdateListCap);
}

}  // namespace

bool read_value(JsonReader& r, StoreAccepted& v) {
  // Unknown keys are skipped, not kept: a later load and save writes only the fields in the table.
  return zav_release::read_record(r, v, "struct StoreAccepted", kAcceptedFields,
                                  zav_release::UndeclaredKeys::Skip);
}
void write_value(CanonicalWriter& w, const StoreAccepted& v) {
  zav_release::write_record(w, v, kAcceptedFields);
}
bool read_value(JsonReader& r, Store& v) {
  return zav_release::read_record(r, v, "struct Store", kStoreFields,
                                  zav_release::UndeclaredKeys::Skip);
}
void write_value(CanonicalWriter& w, const Store& v) {
  zav_release::write_record(w, v, kStoreFields);
}
bool read_value(JsonReader& r, Pending& v) {
  if (!zav_release::read_record(r, v, "struct Pending", kPendingFields,
                                zav_release::UndeclaredKeys::Skip)) {
    return false;
  }
  // A malformed hash fails the whole record, so parse_pending returns nothing for it.
  return zav_release::is_hash_text(v.sha256) ||
         r.fail("sha256 is not 64 lowercase hexadecimal digits");
}
void write_value(CanonicalWriter& w, const Pending& v) {
  zav_release::write_record(w, v, kPendingFields);
}

std::optional<Store> parse_store(std::string_view bytes) {
  auto parsed = zav_release::read_strict<Store>(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string store_json(const Store& store) { return zav_release::canonical_json(store); }

std::optional<Pending> parse_pending(std::string_view bytes) {
  auto parsed = zav_release::read_strict<Pending>(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string pending_json(const Pending& record) { return zav_release::canonical_json(record); }

IoResult<Store> load_store(const fs::path& path) {
  auto bytes = read_file_capped(path, kSelfUpdateFileCap);
  if (!bytes) {
    // A missing file and one that does not parse both give an empty store; only other read
    // failures reach the caller as an error.
    if (bytes.error().is_not_found()) return Store{};
    return std::unexpected(std::move(bytes.error()));
  }
  return parse_store(*bytes).value_or(Store{});
}

std::expected<void, std::string> save_store(const Store& store, const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = zav_launcher_platform::make_folders(folder); !made) {
      return std::unexpected(path_display(folder) + ": " + IoError::from(made.error()).display());
    }
  }
  // Judged by its rename, as the pending record is: once renamed, every
  // process reads the new store, whether the folder's flush failed or not.
  auto written = write_file_renamed(temp_sibling(path), path, store_json(store));
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

std::vector<std::uint64_t> strikes_with(const Store& store, std::uint64_t seq) {
  std::vector<std::uint64_t> strikes = store.strikes;
  strikes.push_back(seq);
  keep_last(strikes);
  return strikes;
}

// Repeats in the list are the count: strikes 7, 9 plus a new 7 become 7, 9, 7, which makes build 7
// bad. The two need not be adjacent, but a strike pushed out by the cap no longer counts.
bool record_strike(const fs::path& path, std::uint64_t seq) {
  auto store = load_store(path);
  // Stopping here keeps a store that could not be read from being overwritten by a nearly empty
  // one.
  if (!store) return false;
  store->strikes = strikes_with(*store, seq);
  const bool now_bad = std::ranges::count(store->strikes, seq) >= 2;
  // The strike and the bad entry it makes go in one save: a kill between two
  // saves would leave a build with two strikes that is not bad.
  if (now_bad && std::ranges::find(store->bad, seq) == store->bad.end()) {
    store->bad.push_back(seq);
    keep_last(store->bad);
  }
  (void)save_store(*store, path);
  return now_bad;
}

void mark_bad(const fs::path& path, std::uint64_t seq) {
  auto store = load_store(path);
  if (!store) return;
  // Marking a build again does not move it to the end, so it keeps its age when the cap drops old
  // entries.
  if (std::ranges::find(store->bad, seq) == store->bad.end()) store->bad.push_back(seq);
  keep_last(store->bad);
  (void)save_store(*store, path);
}

// Absent, unreadable and malformed records all come back as nothing, so callers cannot tell them
// apart.
std::optional<Pending> load_pending(const LauncherUpdatePaths& paths) {
  auto bytes = read_file_capped(paths.update_json, kSelfUpdateFileCap);
  if (!bytes) return std::nullopt;
  return parse_pending(*bytes);
}

std::expected<void, std::string> save_pending(const fs::path& path, const Pending& record) {
  // Judged by its rename, as the swap's own steps are: a record that every
  // start reads must not count as unsaved because the folder's flush failed.
  auto written = write_file_renamed(temp_sibling(path), path, pending_json(record));
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

// The record goes first, so a kill in between leaves a staged file without a record, not a record
// whose file is gone.
void remove_staged(const LauncherUpdatePaths& paths) {
  (void)remove_file_quietly(paths.update_json);
  (void)remove_file_quietly(paths.new_);
}

// Only the sequence number is compared; a different version or hash under the same number does not
// count as a difference.
bool pending_differs(const Pending& record, std::uint64_t seq) { return record.seq != seq; }

}  // namespace zav_launcher
