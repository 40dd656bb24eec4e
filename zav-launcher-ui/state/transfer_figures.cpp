/*
 * Lifts the figures of a resumed download to the plan of the whole release, inside the record
 * itself. A plan record must come first: it fills the caller's figures, which later download
 * records read and raise. Records that are malformed, come before a plan or have another phase
 * stay unchanged.
 */
#include "zav-launcher-ui/state/transfer_figures.h"

#include <algorithm>
#include <optional>

#include "zav-portable/saturating.h"

namespace zav_launcher_ui {

namespace {

// Parsed JSON holds a non-negative integer as unsigned, so a negative number, a fraction or a
// string counts as missing here.
std::optional<std::uint64_t> count(const nlohmann::json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

}  // namespace

void show_whole_transfer(TransferFigures& figures, nlohmann::json& record) {
  if (!record.is_object()) return;
  const auto phase = record.find("phase");
  if (phase == record.end() || !phase->is_string()) return;

  if (*phase == "plan") {
    const auto release = record.find("release");
    const auto bytes = count(record, "download_bytes");
    const auto files = count(record, "download_files");
    if (release == record.end() || !release->is_string() || !bytes || !files) return;
    // Naming the same release again, as a resume does, keeps the shown figures; a new name resets
    // every field.
    if (release->get<std::string>() != figures.release) figures = {release->get<std::string>()};
    figures.plan_bytes = *bytes;
    figures.plan_files = *files;
    figures.planned = true;
    return;
  }
  if (*phase != "download" || !figures.planned) return;
  const auto bytes = count(record, "bytes");
  const auto total_bytes = count(record, "total_bytes");
  const auto files = count(record, "files");
  const auto total_files = count(record, "total_files");
  if (!bytes || !total_bytes || !files || !total_files) return;
  // Totals beyond the plan belong to some other count: shown as they are.
  if (*total_bytes > figures.plan_bytes || *total_files > figures.plan_files) return;

  // With 100 bytes planned and a resumed total of 40, 60 count as done: 10 more show as 70, or as
  // 75 if 75 was shown before. The check above keeps the subtraction from wrapping.
  figures.shown_bytes = std::max(
      figures.shown_bytes, zav_portable::saturating_add(*bytes, figures.plan_bytes - *total_bytes));
  figures.shown_files = std::max(
      figures.shown_files, zav_portable::saturating_add(*files, figures.plan_files - *total_files));
  record["bytes"] = figures.shown_bytes;
  record["total_bytes"] = figures.plan_bytes;
  record["files"] = figures.shown_files;
  record["total_files"] = figures.plan_files;
}

}  // namespace zav_launcher_ui
