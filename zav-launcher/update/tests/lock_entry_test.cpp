// Whatever stands at an installation's launcher.lock, every command meets it
// alike: an empty folder gives way to the lock file and the player's own lock
// file gets its owner's bits back; anything else is named with what to do,
// and every byte and name in and beside the root stays as it was.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <span>

#include "testkit/cpp/give_tree.h"
#include "testkit/cpp/preload.h"
#include "zav-launcher/update/tests/end_to_end_fixture.h"

namespace zav_e2e {
namespace {

using zav_testkit::read_text;
using zav_testkit::TempDir;

constexpr unsigned kPlayer = 65534;

// Every entry below a folder: its kind and mode bits, owner, and content or
// link target.
struct Node {
  mode_t mode = 0;
  uid_t owner = 0;
  std::string content;
  friend bool operator==(const Node&, const Node&) = default;
};
using Tree = std::map<std::string, Node>;

Tree tree_of(const fs::path& top) {
  Tree out;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    struct stat info {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
    Node node{info.st_mode, info.st_uid, {}};
    if (S_ISREG(info.st_mode)) node.content = read_text(entry.path().string());
    if (S_ISLNK(info.st_mode)) node.content = fs::read_symlink(entry.path()).string();
    out[fs::relative(entry.path(), top).string()] = node;
  }
  return out;
}

// The names whose entry differs between the two trees, one a line.
std::string changed_names(const Tree& before, const Tree& after) {
  std::string names;
  for (const auto& [name, node] : before) {
    const auto found = after.find(name);
    if (found == after.end() || found->second != node) names += name + "\n";
  }
  for (const auto& [name, node] : after) {
    if (!before.contains(name)) names += name + "\n";
  }
  return names;
}

void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

class LockEntry : public ::testing::Test {
 protected:
  // One installation at r2 with r1 as its fallback, copied for each case.
  static void SetUpTestSuite() {
    site_ = new Site();
    site_->pub().release("r2", 2, release_r2());
    site_->serve();
    site_->pub().channel(kChannel, 1, "r1");
    installed_ = new TempDir("zav-lock-entry-installed");
    const Runner runner(*site_);
    const fs::path root = installed_->path() / "root";
    // A release that passed its launch check is what an update keeps as
    // the fallback.
    auto args = site_->install_args(root, kChannel);
    args.push_back("--launch-check");
    const auto install = runner.run(args);
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    site_->pub().channel(kChannel, 2, "r2");
    const auto update = runner.run({"--worker", "update", "--root", root.string()});
    ASSERT_EQ(update.exit_code, 0) << update.out << update.err;
  }
  static void TearDownTestSuite() {
    delete installed_;
    delete site_;
    installed_ = nullptr;
    site_ = nullptr;
  }

  // A copy of the installation, with `plant` made at its `name` (its
  // launcher.lock unless told) and, for a run as the player, everything but
  // what the plant gives away handed to the player.
  void fresh_root(const std::function<void(const fs::path&)>& plant, bool as_player,
                  const fs::path& name = "launcher.lock") {
    fs::remove_all(dir_.path() / "root");
    fs::remove_all(outside_);
    fs::copy(installed_->path() / "root", root_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(outside_);
    zav_testkit::write_text((outside_ / "notes.txt").string(), "the player's notes");
    fs::create_directories(local_ / "Brindlemoor");
    zav_testkit::write_text((local_ / "Brindlemoor" / "launcher-ui.json").string(),
                            "{\"root\":\"" + root_.string() + "\"}");
    fs::copy_file(site_->key_file(), key_, fs::copy_options::overwrite_existing);
    const fs::path at = root_ / name;
    fs::create_directories(at.parent_path());
    fs::remove(at);
    if (as_player) {
      ASSERT_NO_FATAL_FAILURE(zav_testkit::give_tree(dir_.path(), kPlayer));
    }
    plant(at);
  }

  // The command `name` run on the root, as the player when asked: its exit
  // code and the message it stops with (empty on success).
  std::pair<int, std::string> run(const std::string& name, bool as_player) {
    const std::optional<unsigned> user =
        as_player ? std::optional<unsigned>(kPlayer) : std::nullopt;
    if (name == "--uninstall-game") {
      zav_testkit::LaunchOptions options;
      options.env = {{"LOCALAPPDATA", local_.string()},
                     {"XDG_RUNTIME_DIR", local_.string()},
                     {"XDG_CONFIG_HOME", (local_ / "config").string()}};
      options.as_user = user;
      const auto removal = zav_testkit::run_launcher({name}, options);
      std::string said = removal.out;
      if (said.ends_with('\n')) said.pop_back();
      return {removal.exit_code, said};
    }
    std::vector<std::string> args;
    if (name.starts_with("install")) {
      args = site_->install_args(root_, kChannel);
      *std::find(args.begin(), args.end(), site_->key_file().string()) = key_.string();
      if (name == "install --reset") args.push_back("--reset");
    } else {
      args = {"--worker", name.substr(0, name.find(' ')), "--root", root_.string()};
      if (name == "play --launch-check") args.push_back("--launch-check");
    }
    const auto worker = (as_player ? player_runner_ : runner_).run(args, std::nullopt, {}, user);
    const auto result = worker.result_json();
    EXPECT_TRUE(result.is_object()) << name << ": " << worker.out << worker.err;
    return {worker.exit_code, result.is_object() ? result.value("message", "") : worker.out};
  }

  static constexpr const char* kChannel = "lock-entry";
  static inline const std::vector<std::string> kCommands = {
      "install", "install --reset",     "update", "repair",           "rollback",
      "play",    "play --launch-check", "status", "--uninstall-game",
  };
  static Site* site_;
  static TempDir* installed_;
  TempDir dir_{"zav-lock-entry"};
  fs::path root_ = dir_.path() / "root";
  fs::path outside_ = dir_.path() / "outside";
  fs::path local_ = dir_.path() / "local";
  fs::path key_ = dir_.path() / "minisign.pub";
  Runner runner_{*site_};
  // The player's registry is the player's alone.
  Runner player_runner_{*site_};
};

Site* LockEntry::site_ = nullptr;
TempDir* LockEntry::installed_ = nullptr;

// An entry no command may clear: each command is refused with the one text
// for its shape (status, which takes no lock, only where its own check sees
// the entry), and the root and the folder beside it keep every byte, mode
// and name.
TEST_F(LockEntry, AnEntryThatIsNotTheLaunchersStopsEveryCommandAndStays) {
  const std::string lock = (root_ / "launcher.lock").string();
  const auto another_users = [&](const std::string& command) {
    return lock +
           ": Permission denied (os error 13); it belongs to another user: remove it or give it "
           "back, then run " +
           command + " again";
  };
  struct Shape {
    std::string name;
    std::function<void(const fs::path&)> plant;
    bool as_player;
    // The refusal each command gives; empty where the command succeeds.
    std::function<std::string(const std::string& command)> refusal;
  };
  const Shape shapes[] = {
      {"a folder with files",
       [&](const fs::path& at) {
         fs::create_directories(at / "notes");
         zav_testkit::write_text((at / "my-notes.txt").string(), "notes");
         zav_testkit::write_text((at / "notes" / "more.txt").string(), "more notes");
       },
       false,
       [&](const std::string&) -> std::string {
         return lock +
                " is a folder with files in it, not the launcher's lock file; move them out "
                "and remove the folder";
       }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, false,
       [&](const std::string&) {
         return lock +
                " is a named pipe (FIFO), not a file or folder; the launcher never opens one "
                "inside its root: remove it";
       }},
      {"a socket", [](const fs::path& at) { make_socket(at); }, false,
       [&](const std::string&) {
         return lock +
                " is a socket, not a file or folder; the launcher never opens one inside its "
                "root: remove it";
       }},
      {"a link", [&](const fs::path& at) { fs::create_symlink(outside_ / "notes.txt", at); }, false,
       [&](const std::string&) {
         return lock +
                " is a reparse point (junction or link); the launcher never follows links "
                "inside its root: remove it";
       }},
      {"another user's file",
       [](const fs::path& at) {
         zav_testkit::write_text(at.string(), "");
         ASSERT_EQ(::chown(at.c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(at.c_str(), 0644), 0);
       },
       true,
       [&](const std::string& command) -> std::string {
         if (command == "--uninstall-game") return another_users("the uninstaller");
         if (command.starts_with("play")) return another_users("play");
         return another_users(command);
       }},
      // A folder of files the player cannot touch is named as another user's.
      {"another user's folder with files",
       [](const fs::path& at) {
         fs::create_directory(at);
         zav_testkit::write_text((at / "root-notes.txt").string(), "notes");
         ASSERT_EQ(::chown((at / "root-notes.txt").c_str(), 0, 0), 0);
         ASSERT_EQ(::chown(at.c_str(), 0, 0), 0);
       },
       true,
       [&](const std::string& command) -> std::string {
         if (command == "--uninstall-game") return another_users("the uninstaller");
         if (command.starts_with("play")) return another_users("play");
         return another_users(command);
       }},
      // A second name of a read-only file of the player's elsewhere: never
      // the launcher's lock, and its mode stays.
      {"a hard link to a read-only file elsewhere",
       [&](const fs::path& at) {
         zav_testkit::write_text((outside_ / "read-only.txt").string(), "kept as it is");
         ASSERT_EQ(::chown((outside_ / "read-only.txt").c_str(), kPlayer, kPlayer), 0);
         ASSERT_EQ(::chmod((outside_ / "read-only.txt").c_str(), 0444), 0);
         fs::create_hard_link(outside_ / "read-only.txt", at);
       },
       true,
       [&](const std::string&) -> std::string {
         return lock +
                " has another name (a hard link), so it is not the launcher's lock file; remove "
                "it";
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ASSERT_NO_FATAL_FAILURE(fresh_root(shape.plant, shape.as_player));
    const Tree before = tree_of(root_);
    const Tree outside = tree_of(outside_);
    for (const std::string& command : kCommands) {
      SCOPED_TRACE(command);
      const auto [code, message] = run(command, shape.as_player);
      const std::string refusal = shape.refusal(command);
      EXPECT_EQ(message, refusal);
      if (refusal.empty()) {
        EXPECT_EQ(code, 0);
      } else {
        EXPECT_NE(code, 0);
      }
      EXPECT_EQ(changed_names(before, tree_of(root_)), "");
      EXPECT_EQ(changed_names(outside, tree_of(outside_)), "");
    }
  }
}

// An empty folder at the lock's name that comes back each time it is
// removed (a program keeps making it) ends in a text that names it and what
// to do, never a bare system error.
TEST_F(LockEntry, AnEmptyFolderThatComesBackAtTheLockNameIsNamed) {
  ASSERT_NO_FATAL_FAILURE(fresh_root([](const fs::path& at) { fs::create_directory(at); }, false));
  const auto comes_back = zav_testkit::preload_settings(
      "libfs_faults.so", {{"ZAV_PRELOAD_FOLDER_COMES_BACK", "/launcher.lock"}});
  for (const char* command : {"update", "repair"}) {
    SCOPED_TRACE(command);
    const auto worker =
        runner_.run({"--worker", command, "--root", root_.string()}, std::nullopt, comes_back);
    EXPECT_NE(worker.exit_code, 0);
    EXPECT_EQ(worker.result_json().value("message", ""),
              (root_ / "launcher.lock").string() +
                  " came back each time the launcher cleared it for its lock file; stop the "
                  "program that makes it there, then try again")
        << worker.out << worker.err;
    EXPECT_TRUE(fs::is_directory(root_ / "launcher.lock"));
  }
}

// The launcher's temporaries, each with what the launcher could not have
// made there: every command stops with the remedy for its shape and changes
// nothing in the root; the uninstaller keeps the entry and says so. The
// entry, and what a second name of it leads to, keep every byte, mode and
// name.
TEST_F(LockEntry, AnEntryAtATemporarysNameStopsEveryCommandAndStays) {
  struct Shape {
    std::string name;
    std::function<void(const fs::path&)> plant;
    bool as_player;
    std::function<std::string(const std::string& at, const std::string& command)> refusal;
  };
  const auto not_launchers = [](const std::string& why) {
    return [why](const std::string& at, const std::string&) { return at + why; };
  };
  const Shape shapes[] = {
      {"the player's folder with files",
       [](const fs::path& at) {
         fs::create_directories(at);
         zav_testkit::write_text((at / "my-notes.txt").string(), "n\n");
       },
       false,
       not_launchers(" is a folder with files in it, not the launcher's temporary file; move them "
                     "out and remove the folder")},
      {"an empty folder", [](const fs::path& at) { fs::create_directories(at); }, false,
       not_launchers(" is a folder, not the launcher's temporary file; remove it")},
      {"a link", [&](const fs::path& at) { fs::create_symlink(outside_ / "notes.txt", at); }, false,
       not_launchers(" is a reparse point (junction or link); the launcher never follows links "
                     "inside its root: remove it")},
      {"a hard link to a file elsewhere",
       [&](const fs::path& at) { fs::create_hard_link(outside_ / "notes.txt", at); }, false,
       not_launchers(" has another name (a hard link), so it is not the launcher's temporary "
                     "file; remove it")},
      {"another user's file",
       [](const fs::path& at) {
         zav_testkit::write_text(at.string(), "");
         ASSERT_EQ(::chown(at.c_str(), 0, 0), 0);
       },
       true,
       [](const std::string& at, const std::string& command) {
         const std::string again = command.starts_with("play") ? "play" : command;
         return at +
                ": Permission denied (os error 13); it belongs to another user: remove it or "
                "give it back, then run " +
                again + " again";
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (const std::string name : {"state.json.tmp", "trust/minisign.pub.tmp"}) {
      SCOPED_TRACE(name);
      ASSERT_NO_FATAL_FAILURE(fresh_root(shape.plant, shape.as_player, name));
      const fs::path at = root_ / name;
      const Tree before = tree_of(root_);
      const Tree outside = tree_of(outside_);
      // The uninstaller comes last: it removes what is the launcher's.
      for (const std::string& command : kCommands) {
        SCOPED_TRACE(command);
        const auto [code, message] = run(command, shape.as_player);
        if (command == "--uninstall-game") {
          EXPECT_EQ(code, 0);
          EXPECT_EQ(message, "Other files in " + root_.string() + " were kept: " + name + ".");
          const Tree left = tree_of(root_);
          for (const auto& [kept, node] : before) {
            if (kept != name && !kept.starts_with(name + "/")) continue;
            ASSERT_TRUE(left.contains(kept)) << kept;
            EXPECT_EQ(left.at(kept), node) << kept;
          }
        } else {
          EXPECT_NE(code, 0);
          EXPECT_EQ(message, shape.refusal(at.string(), command));
          EXPECT_EQ(changed_names(before, tree_of(root_)), "");
        }
        EXPECT_EQ(changed_names(outside, tree_of(outside_)), "");
      }
    }
  }
}

// The names the launcher uses in its own folders while it works (an
// unfinished cache entry, a temporary copy in staging, the link probe), each
// with what the launcher could not have left there: no command removes it or
// anything in it, and one that stops names it with what to do. A reset and
// the uninstaller remove those folders whole, as they are meant to.
TEST_F(LockEntry, AnEntryAtANameInTheLaunchersFoldersIsThePlayersToEveryCommand) {
  const auto folder_with_a_folder = [](const fs::path& at) {
    fs::create_directories(at / "saves");
    zav_testkit::write_text((at / "saves" / "slot1.sav").string(), "the player's save");
    zav_testkit::write_text((at / "notes.txt").string(), "the player's notes");
  };
  const auto file_with_content = [](const fs::path& at) {
    zav_testkit::write_text(at.string(), "the player's text");
  };
  const auto empty_folder = [](const fs::path& at) { fs::create_directories(at); };
  const auto second_name = [&](const fs::path& at) {
    fs::create_hard_link(outside_ / "notes.txt", at);
  };
  // Files of this user's, at names the launcher never gives its own.
  const auto folder_of_files = [](const fs::path& at) {
    fs::create_directories(at);
    zav_testkit::write_text((at / "notes.txt").string(), "the player's notes");
  };
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> shapes;
  };
  const Row rows[] = {
      {"meta/.tmp-r2",
       {{"a folder with a folder", folder_with_a_folder},
        {"a folder of files", folder_of_files},
        {"a file", file_with_content}}},
      {"meta/_channel.json.tmp",
       {{"a folder with a folder", folder_with_a_folder}, {"an empty folder", empty_folder}}},
      {"staging/r2/game.bin.zav-tmp~",
       {{"a folder with a folder", folder_with_a_folder},
        {"an empty folder", empty_folder},
        {"a second name", second_name}}},
      {"downloads/.zav-link-probe",
       {{"a folder with a folder", folder_with_a_folder},
        {"a file", file_with_content},
        {"a second name", second_name}}},
      {"downloads/.zav-link-probe-2",
       {{"a folder with a folder", folder_with_a_folder},
        {"a file", file_with_content},
        {"a second name", second_name}}},

      // The rollback before play makes r1 the release it starts.
      {"logs/phases-r1.log",
       {{"a folder with a folder", folder_with_a_folder},
        {"a folder of files", folder_of_files},
        {"an empty folder", empty_folder}}},
  };
  const auto entry_of = [&](const std::string& name) {
    Tree entry;
    const fs::path at = root_ / name;
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return entry;
    Node node{info.st_mode, info.st_uid, {}};
    if (S_ISREG(info.st_mode)) node.content = read_text(at.string());
    entry["."] = node;
    if (S_ISDIR(info.st_mode)) {
      for (const auto& [below, inner] : tree_of(at)) entry[below] = inner;
    }
    return entry;
  };
  for (const Row& row : rows) {
    for (const auto& [shape, plant] : row.shapes) {
      SCOPED_TRACE(row.name + ": " + shape);
      ASSERT_NO_FATAL_FAILURE(fresh_root(plant, false, row.name));
      const Tree before = entry_of(row.name);
      const Tree outside = tree_of(outside_);
      std::vector<std::string> stopped;
      for (const std::string& command : kCommands) {
        if (command == "install --reset" || command == "--uninstall-game") continue;
        SCOPED_TRACE(command);
        const auto [code, message] = run(command, false);
        EXPECT_EQ(message.find("(os error"), std::string::npos) << message;
        if (code != 0) {
          EXPECT_NE(message.find(row.name), std::string::npos) << message;
          stopped.push_back(command);
        }
        EXPECT_EQ(changed_names(before, entry_of(row.name)), "");
        EXPECT_EQ(changed_names(outside, tree_of(outside_)), "");
      }
      // Moved out of the way, the entry stops nothing.
      fs::rename(root_ / row.name, dir_.path() / "moved");
      for (const std::string& command : stopped) {
        SCOPED_TRACE(command + " once the entry is moved");
        const auto [code, message] = run(command, false);
        EXPECT_EQ(code, 0) << message;
      }
      fs::remove_all(dir_.path() / "moved");
    }
  }
}

// Files of the player's named like the write probe: no command takes one
// for the launcher's (the sweep, the reset and the uninstaller included).
// Each keeps every byte, mode and name, and so does what a second name of
// one leads to.
TEST_F(LockEntry, AFileNamedLikeTheWriteProbeIsThePlayersToEveryCommand) {
  const auto plant = [&](const fs::path&) {
    for (const std::string folder : {"logs", "userdata"}) {
      const fs::path in = root_ / folder;
      zav_testkit::write_text((in / ".write-check-0042").string(), "the player's text");
      fs::create_directories(in / ".write-check-43");
      zav_testkit::write_text((in / ".write-check-43" / "save.dat").string(), "save");
      fs::create_directories(in / ".write-check-44");
      fs::create_symlink(outside_ / "notes.txt", in / ".write-check-45");
      fs::create_hard_link(outside_ / "notes.txt", in / ".write-check-46");
      for (const char* own : {".write-check-0042", ".write-check-43", ".write-check-43/save.dat",
                              ".write-check-44", ".write-check-45"}) {
        ASSERT_EQ(::lchown((in / own).c_str(), kPlayer, kPlayer), 0);
      }
      // Another user's empty file: no probe of the player's launcher.
      zav_testkit::write_text((in / ".write-check-47").string(), "");
    }
  };
  const std::string named =
      "logs/.write-check-0042, logs/.write-check-43, logs/.write-check-44 and 3 more";
  for (const std::string& command : kCommands) {
    SCOPED_TRACE(command);
    ASSERT_NO_FATAL_FAILURE(fresh_root(plant, true, "logs/.write-check-0042"));
    const Tree logs = tree_of(root_ / "logs");
    const Tree userdata = tree_of(root_ / "userdata");
    const Tree outside = tree_of(outside_);
    const auto [code, message] = run(command, true);
    std::string expected;
    if (command == "install --reset") {
      expected = root_.string() + " holds " + named +
                 ", which the launcher did not make; move them out of " + root_.string() +
                 " or choose an empty or new folder";
    } else if (command == "--uninstall-game") {
      expected = "Other files in " + root_.string() + " were kept: " + named + ".";
    }
    EXPECT_EQ(message, expected);
    EXPECT_EQ(code == 0, expected.empty() || command == "--uninstall-game") << message;
    // Every probe-named entry as it was; the launcher's own files beside
    // them may change (its log, a phase trace), and the uninstaller takes
    // userdata/ whole, as it is meant to.
    const auto probes_of = [](const Tree& tree) {
      Tree probes;
      for (const auto& [name, node] : tree) {
        if (name.starts_with(".write-check-")) probes[name] = node;
      }
      return probes;
    };
    EXPECT_EQ(changed_names(probes_of(logs), probes_of(tree_of(root_ / "logs"))), "");
    if (command != "--uninstall-game") {
      EXPECT_EQ(changed_names(probes_of(userdata), probes_of(tree_of(root_ / "userdata"))), "");
    }
    EXPECT_EQ(changed_names(outside, tree_of(outside_)), "");
  }
}

// A new folder whose one entry is a folder of notes at the lock's name is no
// place to install: the install is refused before it lays anything out.
TEST_F(LockEntry, ANewFolderWithNotesAtTheLockNameIsLeftAsItIs) {
  fs::create_directories(root_ / "launcher.lock");
  zav_testkit::write_text((root_ / "launcher.lock" / "my-notes.txt").string(), "notes");
  fs::copy_file(site_->key_file(), key_);
  const Tree before = tree_of(root_);
  const auto [code, message] = run("install", false);
  EXPECT_NE(code, 0);
  EXPECT_EQ(message, (root_ / "launcher.lock").string() +
                         " is a folder with files in it, not the launcher's lock file; move them "
                         "out and remove the folder");
  EXPECT_EQ(changed_names(before, tree_of(root_)), "");
}

// An empty folder at the lock's name, and the player's own lock file without
// its owner's bits, are the launcher's to put right: every command that locks
// the root does so and runs as it would have; status, which takes no lock,
// leaves them.
TEST_F(LockEntry, AnEmptyFolderOrTheLockWithoutItsBitsIsPutRightByEveryCommand) {
  struct Shape {
    std::string name;
    std::function<void(const fs::path&)> plant;
    bool as_player;
  };
  const Shape shapes[] = {
      {"an empty folder", [](const fs::path& at) { fs::create_directory(at); }, false},
      {"the player's file at mode 000",
       [](const fs::path& at) {
         zav_testkit::write_text(at.string(), "");
         ASSERT_EQ(::chown(at.c_str(), kPlayer, kPlayer), 0);
         ASSERT_EQ(::chmod(at.c_str(), 0), 0);
       },
       true},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (const std::string& command : kCommands) {
      SCOPED_TRACE(command);
      ASSERT_NO_FATAL_FAILURE(fresh_root(shape.plant, shape.as_player));
      const Tree before = tree_of(root_);
      const auto [code, message] = run(command, shape.as_player);
      EXPECT_EQ(code, 0) << message;
      EXPECT_EQ(message, "");
      if (command == "--uninstall-game") {
        EXPECT_FALSE(fs::exists(root_));
        continue;
      }
      if (command == "status") {
        EXPECT_EQ(changed_names(before, tree_of(root_)), "");
        continue;
      }
      struct stat info {};
      ASSERT_EQ(::lstat((root_ / "launcher.lock").c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_mode & 0600, 0600u);
    }
  }
}

// A repair that only reports changes nothing, an empty folder at the lock's
// name included.
TEST_F(LockEntry, ARepairDryRunLeavesAnEmptyFolderAtTheLockName) {
  ASSERT_NO_FATAL_FAILURE(fresh_root([](const fs::path& at) { fs::create_directory(at); }, false));
  const Tree before = tree_of(root_);
  const auto worker = runner_.run({"--worker", "repair", "--root", root_.string(), "--dry-run"});
  EXPECT_EQ(worker.exit_code, 0) << worker.out << worker.err;
  EXPECT_EQ(changed_names(before, tree_of(root_)), "");
}

// A folder of the player's without its owner's bits at one of the launcher's
// names is named with what to do by every command that meets it, and keeps
// what it holds.
TEST_F(LockEntry, APlayersFolderWithoutItsBitsAtALaunchersNameIsNamed) {
  const auto locked_folder = [](const fs::path& at) {
    fs::create_directories(at);
    zav_testkit::write_text((at / "notes.txt").string(), "the player's notes");
    ASSERT_EQ(::chown((at / "notes.txt").c_str(), kPlayer, kPlayer), 0);
    ASSERT_EQ(::chown(at.c_str(), kPlayer, kPlayer), 0);
    ASSERT_EQ(::chmod(at.c_str(), 0), 0);
  };
  const auto named = [](const fs::path& at, const std::string& what) {
    return at.string() + " is a folder without its owner's permissions, not the launcher's " +
           what + "; give them back, move out what it holds and remove the folder";
  };
  struct Row {
    std::string name;
    std::vector<std::string> commands;
    std::string what;
  };
  // The update that caches the release's manifest again meets its
  // unfinished copy.
  const Row rows[] = {
      {"launcher.lock", kCommands, "lock file"},
      {"meta/.tmp-r2", {"update"}, "unfinished manifest copy"},
      {"logs/phases-r2.log", {"play", "play --launch-check"}, "phase trace"},
  };
  for (const Row& row : rows) {
    for (const std::string& command : row.commands) {
      SCOPED_TRACE(row.name + ": " + command);
      ASSERT_NO_FATAL_FAILURE(fresh_root(locked_folder, true, row.name));
      if (row.name.starts_with("meta/")) fs::remove_all(root_ / "meta" / "r2");
      const auto [code, message] = run(command, true);
      EXPECT_NE(code, 0);
      EXPECT_EQ(message, named(root_ / row.name, row.what));
      struct stat info {};
      ASSERT_EQ(::lstat((root_ / row.name).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0u);
      EXPECT_EQ(read_text((root_ / row.name / "notes.txt").string()), "the player's notes");
    }
  }
}

// A folder of the player's made read-only inside the launcher's folders keeps
// a removal from emptying them: each command names that folder, not the one
// above it, with what to do; done, the same command finishes and the game
// starts.
TEST_F(LockEntry, APlayersReadOnlyFolderInTheLaunchersFoldersIsNamedWithItsRemedy) {
  const auto read_only_folder = [](const fs::path& at) {
    fs::create_directories(at);
    // A file the launcher could have written there.
    zav_testkit::write_text((at / "manifest.json").string(), "{}");
    ASSERT_EQ(::chown((at / "manifest.json").c_str(), kPlayer, kPlayer), 0);
    ASSERT_EQ(::chown(at.c_str(), kPlayer, kPlayer), 0);
    ASSERT_EQ(::chmod(at.c_str(), 0500), 0);
  };
  struct Row {
    std::string name;
    std::vector<std::string> commands;
  };
  // The update that caches the release's manifest again meets its
  // unfinished copy.
  const Row rows[] = {
      {"meta/.tmp-r2", {"update"}},
      {"meta/saves", {"install --reset", "--uninstall-game"}},
      {"downloads/saves", {"install --reset", "--uninstall-game"}},
      {"staging/saves", {"install --reset", "--uninstall-game"}},
  };
  for (const Row& row : rows) {
    for (const std::string& command : row.commands) {
      SCOPED_TRACE(row.name + ": " + command);
      ASSERT_NO_FATAL_FAILURE(fresh_root(read_only_folder, true, row.name));
      if (row.name.starts_with("meta/.tmp-")) fs::remove_all(root_ / "meta" / "r2");
      const fs::path at = root_ / row.name;
      const std::string again = command == "--uninstall-game" ? "the uninstaller" : command;
      const auto [code, message] = run(command, true);
      EXPECT_NE(code, 0);
      EXPECT_NE(message.find(at.string() +
                             ": Permission denied (os error 13); it is read-only: give it back "
                             "its write permission or remove it, then run " +
                             again + " again"),
                std::string::npos)
          << message;

      ASSERT_EQ(::chmod(at.c_str(), 0700), 0);
      const auto [done, done_message] = run(command, true);
      EXPECT_EQ(done, 0) << done_message;
      if (command == "--uninstall-game") {
        EXPECT_FALSE(fs::exists(root_)) << done_message;
        continue;
      }
      const auto [played, play_message] = run("play", true);
      EXPECT_EQ(played, 0) << play_message;
    }
  }
}

// A file where the active release's folder belongs is named by repair with
// what to do.
TEST_F(LockEntry, ARepairWithAFileAtTheActiveReleaseNamesIt) {
  ASSERT_NO_FATAL_FAILURE(fresh_root([](const fs::path&) {}, false));
  fs::remove_all(root_ / "versions" / "r2");
  zav_testkit::write_text((root_ / "versions" / "r2").string(), "the player's text");
  const auto [code, message] = run("repair", false);
  EXPECT_NE(code, 0);
  EXPECT_EQ(message, (root_ / "versions" / "r2").string() +
                         " is a file where the release's folder belongs; move it out of " +
                         (root_ / "versions").string() + ", then run repair again");
  EXPECT_EQ(read_text((root_ / "versions" / "r2").string()), "the player's text");
}

}  // namespace
}  // namespace zav_e2e
