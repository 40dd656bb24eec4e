#include "zav-launcher/state/own_entry.h"

#include <cerrno>
#include <string>
#include <system_error>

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
  kOthersEntry,
  kUnreadable,
};

struct Judged {
  Verdict verdict = Verdict::kAbsent;
  fs::file_type type = fs::file_type::unknown;
  std::error_code error;
};

// A file the launcher writes: one name (a second may lead out of the root),
// made by this user.
bool is_own_plain_file(const platform::NodeStatus& status) {
  return status.type == fs::file_type::regular && status.links == 1 &&
         status.owner == platform::effective_user();
}

// A folder the launcher fills holds nothing but files it wrote.
Verdict judge_folder(const platform::Folder& dir, const fs::path& name, OwnMade made,
                     std::error_code* error) {
  auto folder = dir.open_folder(name);
  if (!folder) {
    *error = folder.error();
    return Verdict::kUnreadable;
  }
  auto entries = platform::list_at(folder->get());
  if (!entries) {
    *error = entries.error();
    return Verdict::kUnreadable;
  }
  if (entries->empty()) return made == OwnMade::kFolder ? Verdict::kOwn : Verdict::kFolder;
  if (made != OwnMade::kFolder) return Verdict::kFolderWithFiles;
  for (const platform::ListedName& entry : *entries) {
    auto status = platform::node_status_at(folder->get(), entry.name);
    if (!status || !is_own_plain_file(*status)) return Verdict::kFolderWithFiles;
  }
  return Verdict::kOwn;
}

Judged judge(const platform::Folder& dir, const fs::path& name, OwnMade made) {
  auto status = platform::node_status_at(dir.get(), name);
  if (!status) {
    if (status.error() == std::errc::no_such_file_or_directory) return {};
    return {Verdict::kUnreadable, fs::file_type::unknown, status.error()};
  }
  Judged judged{Verdict::kOwn, status->type, {}};
  switch (entry_kind(status->type)) {
    case EntryKind::kReparse:
      judged.verdict = Verdict::kSpecial;
      return judged;
    case EntryKind::kDirectory:
      judged.verdict = status->owner != platform::effective_user()
                           ? Verdict::kOthersEntry
                           : judge_folder(dir, name, made, &judged.error);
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
  }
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
    case Verdict::kOthersEntry:
      // Named by the command with what to run again.
      return path_io_error(path, IoError::system(EACCES));
    case Verdict::kUnreadable:
    case Verdict::kAbsent:
    case Verdict::kOwn:
      break;
  }
  return path_io_error(path, IoError::from(judged.error));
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
  if (auto removed = remove_entry_at(dir.get(), name); !removed) {
    return std::unexpected(path_io_error(path, std::move(removed.error())));
  }
  return {};
}

void remove_if_launchers(const platform::Folder& dir, const fs::path& name, OwnMade made) {
  if (could_be_launchers(dir, name, made)) (void)remove_entry_at(dir.get(), name);
}

}  // namespace zav_launcher
