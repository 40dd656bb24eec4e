#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "zav-launcher-ui/worker/worker_outcome.h"

namespace zav_launcher_ui {

// Outcomes whose records belong to the feed and self-update modules; they
// define these types, the loop only moves them.
struct FeedOutcome;
struct LauncherUpdateOutcome;

namespace user_events {

struct Ipc {
  std::string text;
};
struct WorkerLine {
  std::uint64_t run = 0;
  std::string line;
};
struct WorkerOutputError {
  std::uint64_t run = 0;
  std::string message;
};
struct WorkerDone {
  std::uint64_t run = 0;
  WorkerOutcome outcome;
};
struct Feed {
  std::shared_ptr<const FeedOutcome> outcome;
};
struct Tick {};
struct GameRunning {
  bool running = false;
};
struct StoryOpenFailed {
  std::string message;
};
struct LauncherUpdate {
  std::shared_ptr<const LauncherUpdateOutcome> outcome;
};
struct Show {};
struct Menu {
  std::string id;
};
// What the folder check numbered `check` found, worked out off the loop.
struct FolderChecked {
  std::uint64_t check = 0;
  // What the folder's state document records, when it loads: an installation.
  std::optional<nlohmann::json> installation;
  // What install, or the reset it offers, refuses there.
  std::optional<std::string> refusal;
};

}  // namespace user_events

// The loop's user events, in their declared order.
using UserEvent = std::variant<user_events::Ipc, user_events::WorkerLine,
                               user_events::WorkerOutputError, user_events::WorkerDone,
                               user_events::Feed, user_events::Tick, user_events::GameRunning,
                               user_events::StoryOpenFailed, user_events::LauncherUpdate,
                               user_events::Show, user_events::Menu, user_events::FolderChecked>;

}  // namespace zav_launcher_ui
