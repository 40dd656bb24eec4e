#pragma once
// A crash or hang of the game client as one event for the website: level and
// message from the evidence, the client's own crash text and log lines when
// there are some, shrunk until it fits the ingest's size limit.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/report/crash_item.h"
#include "zav-launcher/report/crash_text.h"
#include "zav-launcher/report/event.h"

namespace zav_launcher {

inline constexpr std::size_t kClientEventLimit = 61440;
inline constexpr std::size_t kNotesLimit = 8192;
inline constexpr std::size_t kBreadcrumbsLimit = 16384;

enum class TrimSide { kFirst, kLast };

// Removes elements from `side` until the elements' compact JSON lengths, one
// more byte each, add up to at most `limit`.
void trim_array_bytes(nlohmann::json& array, std::size_t limit, TrimSide side);

nlohmann::json client_crash_event(const CrashItem& item, const std::optional<CrashText>& text,
                                  const std::vector<std::string>& breadcrumbs,
                                  const EventCommon& common);

// The retained release whose client executable carries the code id of the
// crash text's "client_build" header ("<exe name> code_id=<hex>").
std::optional<std::string> release_for_client_build(const RootFs& in,
                                                    std::string_view client_build);

}  // namespace zav_launcher
