#include "zav-launcher/state/own_entry.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/state/root_layout.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

namespace platform = zav_launcher_platform;

enum class Verdict {
  kAbsent,
  kOwn,
  kFolderWithFiles,
  kFolder,
  kSpecial,
  kSharedFile,
  kHoldsData,
  kFileForFolder,
  kFolderWithoutBits,  // a folder of this user's that its owner may not open
  kOthersEntry,
  kUnreadable,
  kReplaced,  // another entry came to the name while it was judged
};

// The files the launcher puts in a folder of its own (meta/.tmp-<release>):
// a file of any other name there is the player's.
constexpr std::string_view kOwnFolderFiles[] = {"manifest.json", "manifest.json.minisig"};

// A file the launcher's folder holds, by the entry it was judged as.
struct JudgedFile {
  std::string name;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct Judged {
  Verdict verdict = Verdict::kAbsent;
  fs::file_type type = fs::file_type::unknown;
  std::error_code error;
  // The entry judged, which alone is removed.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // For a folder judged the launcher's: the folder itself, held open, and
  // the files it held when judged.
  std::optional<platform::Folder> folder;
  std::vector<JudgedFile> files;
};

// A file the launcher writes: one name (a second may lead out of the root),
// made by this user.
bool is_own_plain_file(const platform::NodeStatus& status) {
  return status.type == fs::file_type::regular && status.links == 1 &&
         status.owner == platform::effective_user();
}

// A folder the launcher fills holds nothing but files it wrote. The folder
// judged is the one opened, and stays open for its removal.
Verdict judge_folder(const platform::Folder& dir, const fs::path& name,
                     const platform::NodeStatus& status, OwnMade made, Judged& judged) {
  auto folder = dir.open_folder(name);
  if (!folder) {
    if (folder.error() == std::errc::permission_denied) return Verdict::kFolderWithoutBits;
    judged.error = folder.error();
    return Verdict::kUnreadable;
  }
  // Another folder put at the name since it was looked at is judged anew.
  auto itself = platform::node_status_at(folder->get(), ".");
  if (!itself || itself->device != status.device || itself->inode != status.inode) {
    return Verdict::kReplaced;
  }
  auto entries = platform::list_at(folder->get());
  if (!entries) {
    judged.error = entries.error();
    return Verdict::kUnreadable;
  }
  if (entries->empty()) {
    judged.folder = std::move(*folder);
    return made == OwnMade::kFolder ? Verdict::kOwn : Verdict::kFolder;
  }
  if (made != OwnMade::kFolder) return Verdict::kFolderWithFiles;
  for (const platform::ListedName& entry : *entries) {
    if (std::ranges::find(kOwnFolderFiles, entry.name) == std::end(kOwnFolderFiles)) {
      return Verdict::kFolderWithFiles;
    }
    auto file = platform::node_status_at(folder->get(), entry.name);
    if (!file || !is_own_plain_file(*file)) return Verdict::kFolderWithFiles;
    judged.files.push_back({entry.name, file->device, file->inode});
  }
  judged.folder = std::move(*folder);
  return Verdict::kOwn;
}

Judged judge_once(const platform::Folder& dir, const fs::path& name, OwnMade made) {
  auto status = platform::node_status_at(dir.get(), name);
  if (!status) {
    if (status.error() == std::errc::no_such_file_or_directory) return {};
    Judged unreadable;
    unreadable.verdict = Verdict::kUnreadable;
    unreadable.error = status.error();
    return unreadable;
  }
  Judged judged{Verdict::kOwn, status->type, {}, status->device, status->inode, std::nullopt, {}};
  switch (entry_kind(status->type)) {
    case EntryKind::kReparse:
      judged.verdict = Verdict::kSpecial;
      return judged;
    case EntryKind::kDirectory:
      judged.verdict = status->owner != platform::effective_user()
                           ? Verdict::kOthersEntry
                           : judge_folder(dir, name, *status, made, judged);
      return judged;
    case EntryKind::kFile:
      break;
  }
  if (status->owner != platform::effective_user()) {
    judged.verdict = Verdict::kOthersEntry;
  } else if (!is_own_plain_file(*status)) {
    judged.verdict = Verdict::kSharedFile;
  } else if (made == OwnMade::kEmptyFile && status->size != 0) {
    judged.verdict = Verdict::kHoldsData;
  } else if (made == OwnMade::kFolder) {
    judged.verdict = Verdict::kFileForFolder;
  }
  return judged;
}

// What stands at the name, judged again when it was replaced meanwhile.
Judged judge(const platform::Folder& dir, const fs::path& name, OwnMade made) {
  constexpr int kAttempts = 3;
  Judged judged;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    judged = judge_once(dir, name, made);
    if (judged.verdict != Verdict::kReplaced) return judged;
  }
  judged.verdict = Verdict::kUnreadable;
  judged.error = std::make_error_code(std::errc::resource_unavailable_try_again);
  return judged;
}

CoreError refusal(const Judged& judged, const fs::path& path, std::string_view what) {
  const std::string shown = path_display(path);
  const std::string launchers = "not the launcher's " + std::string(what);
  switch (judged.verdict) {
    case Verdict::kFolderWithFiles:
      return core_error(ErrorClass::kVerification, shown + " is a folder with files in it, " +
                                                       launchers +
                                                       "; move them out and remove the folder");
    case Verdict::kFolder:
      return core_error(ErrorClass::kVerification,
                        shown + " is a folder, " + launchers + "; remove it");
    case Verdict::kSpecial:
      return special_entry_error(path, judged.type);
    case Verdict::kSharedFile:
      return core_error(
          ErrorClass::kVerification,
          shown + " has another name (a hard link), so it is " + launchers + "; remove it");
    case Verdict::kHoldsData:
      return core_error(ErrorClass::kVerification,
                        shown + " holds data, so it is " + launchers + "; move it elsewhere");
    case Verdict::kFolderWithoutBits:
      return core_error(ErrorClass::kVerification,
                        shown + " is a folder without its owner's permissions, " + launchers +
                            "; give them back, move out what it holds and remove the folder");
    case Verdict::kFileForFolder:
      return core_error(ErrorClass::kVerification,
                        shown + " is a file, " + launchers + "; move it elsewhere");
    case Verdict::kOthersEntry:
      // Named by the command with what to run again.
      return path_io_error(path, IoError::system(EACCES));
    case Verdict::kUnreadable:
    case Verdict::kReplaced:
    case Verdict::kAbsent:
    case Verdict::kOwn:
      break;
  }
  return path_io_error(path, IoError::from(judged.error));
}

// Removes what was judged the launcher's at `name` as what it was judged: a
// file as a file, an empty folder as an empty folder, a folder of its files
// file by file. Whatever stands at the name by then instead stays: the
// system removes no folder as a file, and no folder with anything in it.
std::error_code remove_judged(const platform::Folder& dir, const fs::path& name,
                              const Judged& judged) {
  // A file the folder kept (it is read-only) is why the folder stays.
  std::error_code kept;
  if (judged.folder) {
    for (const JudgedFile& file : judged.files) {
      auto now = platform::node_status_at(judged.folder->get(), file.name);
      if (!now || now->device != file.device || now->inode != file.inode) continue;
      auto unlinked = platform::remove_file_at(judged.folder->get(), file.name);
      if (!unlinked && unlinked.error() != std::errc::no_such_file_or_directory && !kept) {
        kept = unlinked.error();
      }
    }
  }
  if (!judged.folder) {
    // Another file put at the name since it was judged stays.
    auto now = platform::node_status_at(dir.get(), name);
    if (!now && now.error() == std::errc::no_such_file_or_directory) return {};
    if (!now) return now.error();
    if (now->device != judged.device || now->inode != judged.inode) {
      return std::make_error_code(std::errc::file_exists);
    }
  }
  auto removed = judged.folder ? platform::remove_folder_at(dir.get(), name)
                               : platform::remove_file_at(dir.get(), name);
  if (removed || removed.error() == std::errc::no_such_file_or_directory) return {};
  return kept ? kept : removed.error();
}

}  // namespace

bool could_be_launchers(const platform::Folder& dir, const fs::path& name, OwnMade made) {
  return judge(dir, name, made).verdict == Verdict::kOwn;
}

std::expected<void, CoreError> check_own_name(const platform::Folder& dir, const fs::path& name,
                                              const fs::path& path, OwnMade made,
                                              std::string_view what) {
  const Judged judged = judge(dir, name, made);
  if (judged.verdict == Verdict::kAbsent || judged.verdict == Verdict::kOwn) return {};
  return std::unexpected(refusal(judged, path, what));
}

std::expected<void, CoreError> clear_own_name(const platform::Folder& dir, const fs::path& name,
                                              const fs::path& path, OwnMade made,
                                              std::string_view what) {
  const Judged judged = judge(dir, name, made);
  if (judged.verdict == Verdict::kAbsent) return {};
  if (judged.verdict != Verdict::kOwn) return std::unexpected(refusal(judged, path, what));
  if (const std::error_code failed = remove_judged(dir, name, judged)) {
    // Something else came to the name meanwhile: named as it is now.
    const Judged now = judge(dir, name, made);
    if (now.verdict != Verdict::kAbsent && now.verdict != Verdict::kOwn) {
      return std::unexpected(refusal(now, path, what));
    }
    return std::unexpected(path_io_error(path, IoError::from(failed)));
  }
  return {};
}

CoreError name_taken_error(const RootFs& in, const fs::path& path, OwnMade made,
                           std::string_view what, IoError&& error) {
  if (auto dir = in.open_dir(path.parent_path())) {
    if (auto own = check_own_name(*dir, path.filename(), path, made, what); !own) {
      return std::move(own.error());
    }
  }
  return path_io_error(path, std::move(error));
}

std::expected<void, CoreError> check_temporary_copy(const platform::Folder& dir,
                                                    const fs::path& name, const fs::path& path) {
  auto status = platform::node_status_at(dir.get(), name);
  if (status && status->type == fs::file_type::regular &&
      status->owner == platform::effective_user() && (status->mode & 0222) == 0) {
    return {};
  }
  return check_own_name(dir, name, path, OwnMade::kFile, "temporary copy");
}

std::expected<void, CoreError> check_temporary_copy(const RootFs& in, const fs::path& path) {
  auto dir = in.open_dir(path.parent_path());
  if (!dir) {
    if (dir.error().is_not_found()) return {};
    return std::unexpected(path_io_error(path.parent_path(), std::move(dir.error())));
  }
  return check_temporary_copy(*dir, path.filename(), path);
}

std::expected<void, CoreError> clear_temporary_copy(const RootFs& in, const fs::path& path) {
  auto dir = in.open_dir(path.parent_path());
  if (!dir) {
    if (dir.error().is_not_found()) return {};
    return std::unexpected(path_io_error(path.parent_path(), std::move(dir.error())));
  }
  if (auto own = check_temporary_copy(*dir, path.filename(), path); !own) return own;
  // Removed as a file: a folder that came to the name meanwhile stays.
  if (auto removed = platform::remove_file_at(dir->get(), path.filename());
      !removed && removed.error() != std::errc::no_such_file_or_directory) {
    if (auto own = check_temporary_copy(*dir, path.filename(), path); !own) return own;
    return std::unexpected(path_io_error(path, IoError::from(removed.error())));
  }
  return {};
}

void remove_if_launchers(const platform::Folder& dir, const fs::path& name, OwnMade made) {
  const Judged judged = judge(dir, name, made);
  if (judged.verdict == Verdict::kOwn) (void)remove_judged(dir, name, judged);
}

}  // namespace zav_launcher
