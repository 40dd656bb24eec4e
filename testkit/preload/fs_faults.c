// Test-only LD_PRELOAD library: makes chosen file operations fail the way a
// file held open by another program does on Windows (a sharing violation,
// EBUSY here), and hard links fail the way they do across volumes. Only this
// library reads its variables; the product never does.
//
//   ZAV_PRELOAD_RENAME_EBUSY=suffix[:suffix...]  a rename whose destination path
//                                                ends with one of them fails EBUSY
//   ZAV_PRELOAD_UNLINK_EBUSY=suffix[:suffix...]  the same for unlink and rmdir
//   ZAV_PRELOAD_LINK_ERRNO=N                     every hard link fails with errno N
//                                                (18 = EXDEV, 1 = EPERM)
//   ZAV_PRELOAD_FOLDER_COMES_BACK=suffix[:suffix...]
//                                                a folder removed (unlinkat with
//                                                AT_REMOVEDIR) whose path ends with one
//                                                of them is made again at once, empty,
//                                                as by a program that keeps making it
//   ZAV_PRELOAD_FSYNC_EIO=suffix[:suffix...]     an fsync of a file or folder whose
//                                                path ends with one of them fails EIO
//   ZAV_PRELOAD_TMPFILE_ERRNO=N                  every open of an unnamed file (O_TMPFILE)
//                                                fails with errno N (95 = EOPNOTSUPP), as
//                                                on a file system that makes none
//   ZAV_PRELOAD_OWNER_ACCESS=1                   folder permissions are enforced on the
//                                                owner as for a user without privileges
//                                                (the tests run as root, which bypasses
//                                                them): an open of a folder without its
//                                                owner's read bit, and a lookup in one
//                                                without its search bit, fail EACCES
//   ZAV_PRELOAD_FAULT_MARK=path                  a folder made there the first time the
//                                                library fails a call or brings a folder
//                                                back: the test's sign that it acted
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/stat.h>

#include "preload.h"

static void mark_fault(void) {
  const char* mark = getenv("ZAV_PRELOAD_FAULT_MARK");
  if (mark != NULL && *mark != '\0') (void)mkdir(mark, 0755);
}

// Ends the call with -1 and `error` when `condition` holds, marking the fault.
#define FAULT_IF(condition, error) \
  do {                             \
    if (condition) {               \
      mark_fault();                \
      errno = (error);             \
      return -1;                   \
    }                              \
  } while (0)

static int ends_with_listed(const char* variable, const char* path) {
  const char* list = getenv(variable);
  if (list == NULL || *list == '\0' || path == NULL) return 0;
  const size_t path_len = strlen(path);
  while (*list != '\0') {
    const char* end = strchr(list, ':');
    const size_t len = end ? (size_t)(end - list) : strlen(list);
    if (len > 0 && len <= path_len && memcmp(path + path_len - len, list, len) == 0) return 1;
    if (end == NULL) break;
    list = end + 1;
  }
  return 0;
}

// The same for a name relative to an open folder (the *at calls).
static int at_ends_with_listed(const char* variable, int dir, const char* name) {
  char full[8192];
  return ends_with_listed(variable, at_path(dir, name, full, sizeof full));
}

static int errno_variable(const char* variable) {
  const char* text = getenv(variable);
  if (text == NULL || *text == '\0') return 0;
  return atoi(text);
}

static int link_errno(void) { return errno_variable("ZAV_PRELOAD_LINK_ERRNO"); }

// The errno an open with these flags fails with, or 0.
static int tmpfile_errno(int flags) {
  return (flags & O_TMPFILE) == O_TMPFILE ? errno_variable("ZAV_PRELOAD_TMPFILE_ERRNO") : 0;
}

int rename(const char* from, const char* to) {
  FAULT_IF(ends_with_listed("ZAV_PRELOAD_RENAME_EBUSY", to), EBUSY);
  REAL(rename);
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  FAULT_IF(at_ends_with_listed("ZAV_PRELOAD_RENAME_EBUSY", to_dir, to), EBUSY);
  REAL(renameat);
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  FAULT_IF(at_ends_with_listed("ZAV_PRELOAD_RENAME_EBUSY", to_dir, to), EBUSY);
  REAL(renameat2);
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  FAULT_IF(ends_with_listed("ZAV_PRELOAD_UNLINK_EBUSY", path), EBUSY);
  REAL(unlink);
  return real_unlink(path);
}

int unlinkat(int dir, const char* path, int flags) {
  FAULT_IF(at_ends_with_listed("ZAV_PRELOAD_UNLINK_EBUSY", dir, path), EBUSY);
  REAL(unlinkat);
  const int removed = real_unlinkat(dir, path, flags);
  if (removed == 0 && (flags & AT_REMOVEDIR) != 0 &&
      at_ends_with_listed("ZAV_PRELOAD_FOLDER_COMES_BACK", dir, path)) {
    REAL(mkdirat);
    (void)real_mkdirat(dir, path, 0755);
    mark_fault();
  }
  return removed;
}

int rmdir(const char* path) {
  FAULT_IF(ends_with_listed("ZAV_PRELOAD_UNLINK_EBUSY", path), EBUSY);
  REAL(rmdir);
  return real_rmdir(path);
}

int remove(const char* path) {
  FAULT_IF(ends_with_listed("ZAV_PRELOAD_UNLINK_EBUSY", path), EBUSY);
  REAL(remove);
  return real_remove(path);
}

int link(const char* existing, const char* path) {
  FAULT_IF(link_errno() != 0, link_errno());
  REAL(link);
  return real_link(existing, path);
}

int linkat(int from_dir, const char* existing, int to_dir, const char* path, int flags) {
  FAULT_IF(link_errno() != 0, link_errno());
  REAL(linkat);
  return real_linkat(from_dir, existing, to_dir, path, flags);
}

int fsync(int fd) {
  char full[8192];
  FAULT_IF(fd_path(fd, full, sizeof full) > 0 && ends_with_listed("ZAV_PRELOAD_FSYNC_EIO", full),
           EIO);
  REAL(fsync);
  return real_fsync(fd);
}

// Whether the owner of a folder, without privileges, would be refused the
// lookup of `name` in `dir` (no search bit) or, with `opening`, the read of
// the folder `name` itself (no read bit).
static int owner_refused(int dir, const char* name, int opening) {
  const char* on = getenv("ZAV_PRELOAD_OWNER_ACCESS");
  if (on == NULL || *on == '\0' || name == NULL) return 0;
  struct stat info;
  if (name[0] != '/' && dir != AT_FDCWD && fstat(dir, &info) == 0 && S_ISDIR(info.st_mode) &&
      (info.st_mode & S_IXUSR) == 0) {
    return 1;
  }
  if (!opening) return 0;
  REAL(fstatat);
  return real_fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
         (info.st_mode & S_IRUSR) == 0;
}

int openat(int dir, const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  FAULT_IF(tmpfile_errno(flags) != 0, tmpfile_errno(flags));
  FAULT_IF((flags & O_PATH) == 0 && owner_refused(dir, path, 1), EACCES);
  REAL(openat);
  return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  FAULT_IF(tmpfile_errno(flags) != 0, tmpfile_errno(flags));
  FAULT_IF((flags & O_PATH) == 0 && owner_refused(dir, path, 1), EACCES);
  REAL(openat64);
  return real_openat64(dir, path, flags, mode);
}

int fstatat(int dir, const char* path, struct stat* info, int flags) {
  FAULT_IF(owner_refused(dir, path, 0), EACCES);
  REAL(fstatat);
  return real_fstatat(dir, path, info, flags);
}

int fstatat64(int dir, const char* path, struct stat64* info, int flags) {
  FAULT_IF(owner_refused(dir, path, 0), EACCES);
  REAL(fstatat64);
  return real_fstatat64(dir, path, info, flags);
}
