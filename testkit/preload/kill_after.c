// Test-only LD_PRELOAD library: ends the process with SIGKILL right after a
// chosen file operation succeeds, as a crash or a kill between two steps
// would. Only this library reads its variables; the product never does.
//
//   ZAV_PRELOAD_KILL_AFTER_UNLINK=suffix  after removing a path ending with it
//   ZAV_PRELOAD_KILL_AFTER_CREATE=suffix  after opening a path ending with it
//                                         with O_CREAT
//   ZAV_PRELOAD_KILL_AFTER_CREATE_IN=suffix  after opening a name with O_CREAT
//                                         in a folder whose path ends with it
//                                         (a name not known beforehand)
//   ZAV_PRELOAD_KILL_AFTER_TMPFILE=suffix after making an unnamed file
//                                         (O_TMPFILE) in a folder whose path
//                                         ends with it
//   ZAV_PRELOAD_KILL_AFTER_RENAME=suffix  after renaming a path ending with it
//                                         (the source) away
//   ZAV_PRELOAD_KILL_AT_CALL=N            after the Nth call that changes the
//                                         disk, whatever its path: a removal,
//                                         rename, link, mode change, creating
//                                         open or new folder (a kill matrix runs
//                                         N = 1, 2, ... until a run ends by
//                                         itself)
//   ZAV_PRELOAD_KILL_AFTER_FSYNC=suffix   after flushing a file or folder
//                                         whose path ends with it
//   ZAV_PRELOAD_KILL_SKIP=N               let the first N matches of each
//                                         process pass
//   ZAV_PRELOAD_STOP_INSTEAD=1            stop the process (SIGSTOP) there
//                                         instead, once, for a test to act
//                                         at that moment and then resume it
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "preload.h"

static int ends_with(const char* variable, const char* path) {
  const char* suffix = getenv(variable);
  if (suffix == NULL || *suffix == '\0' || path == NULL) return 0;
  const size_t path_len = strlen(path);
  const size_t len = strlen(suffix);
  return len <= path_len && memcmp(path + path_len - len, suffix, len) == 0;
}

// The same for a name relative to an open folder.
static int at_ends_with(const char* variable, int dir, const char* name) {
  char full[8192];
  return ends_with(variable, at_path(dir, name, full, sizeof full));
}

static void die_now(void) {
  static int stopped;
  static long passed;
  const char* skip = getenv("ZAV_PRELOAD_KILL_SKIP");
  if (skip != NULL && passed < strtol(skip, NULL, 10)) {
    ++passed;
    return;
  }
  const char* stop = getenv("ZAV_PRELOAD_STOP_INSTEAD");
  if (stop != NULL && *stop == '1') {
    if (!stopped) {
      stopped = 1;
      kill(getpid(), SIGSTOP);
    }
    return;
  }
  kill(getpid(), SIGKILL);
}

int fsync(int fd) {
  REAL(fsync);
  const int result = real_fsync(fd);
  char full[8192];
  if (result == 0 && fd_path(fd, full, sizeof full) >= 0 &&
      ends_with("ZAV_PRELOAD_KILL_AFTER_FSYNC", full))
    die_now();
  return result;
}

// Counts a successful change of the disk; the Nth one ends the process.
static int changed(int result) {
  static long calls = 0;
  const char* text = getenv("ZAV_PRELOAD_KILL_AT_CALL");
  if (result == 0 && text != NULL && *text != '\0' &&
      __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) == atol(text))
    die_now();
  return result;
}

int unlink(const char* path) {
  REAL(unlink);
  const int result = changed(real_unlink(path));
  if (result == 0 && ends_with("ZAV_PRELOAD_KILL_AFTER_UNLINK", path)) die_now();
  return result;
}

int unlinkat(int dir, const char* path, int flags) {
  REAL(unlinkat);
  const int result = changed(real_unlinkat(dir, path, flags));
  if (result == 0 && at_ends_with("ZAV_PRELOAD_KILL_AFTER_UNLINK", dir, path)) die_now();
  return result;
}

static int opened(int fd, int dir, const char* path, int flags) {
  if (fd >= 0 && (flags & (O_CREAT | O_TRUNC)) != 0) (void)changed(0);
  if (fd >= 0 && (flags & O_CREAT) != 0 && at_ends_with("ZAV_PRELOAD_KILL_AFTER_CREATE", dir, path))
    die_now();
  const char* folder_variable = (flags & O_TMPFILE) == O_TMPFILE ? "ZAV_PRELOAD_KILL_AFTER_TMPFILE"
                                : (flags & O_CREAT) != 0 ? "ZAV_PRELOAD_KILL_AFTER_CREATE_IN"
                                                         : NULL;
  char full[8192];
  if (fd >= 0 && folder_variable != NULL && fd_path(dir, full, sizeof full) >= 0 &&
      ends_with(folder_variable, full))
    die_now();
  return fd;
}

int open(const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  REAL(open);
  return opened(real_open(path, flags, mode), AT_FDCWD, path, flags);
}

int open64(const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  REAL(open64);
  return opened(real_open64(path, flags, mode), AT_FDCWD, path, flags);
}

int openat(int dir, const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  REAL(openat);
  return opened(real_openat(dir, path, flags, mode), dir, path, flags);
}

int openat64(int dir, const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  REAL(openat64);
  return opened(real_openat64(dir, path, flags, mode), dir, path, flags);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  const int result = changed(real_rename(from, to));
  if (result == 0 && ends_with("ZAV_PRELOAD_KILL_AFTER_RENAME", from)) die_now();
  return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL(renameat);
  const int result = changed(real_renameat(from_dir, from, to_dir, to));
  if (result == 0 && at_ends_with("ZAV_PRELOAD_KILL_AFTER_RENAME", from_dir, from)) die_now();
  return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  REAL(renameat2);
  const int result = changed(real_renameat2(from_dir, from, to_dir, to, flags));
  if (result == 0 && at_ends_with("ZAV_PRELOAD_KILL_AFTER_RENAME", from_dir, from)) die_now();
  return result;
}

int rmdir(const char* path) {
  REAL(rmdir);
  return changed(real_rmdir(path));
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  return changed(real_mkdir(path, mode));
}

int mkdirat(int dir, const char* path, mode_t mode) {
  REAL(mkdirat);
  return changed(real_mkdirat(dir, path, mode));
}

int link(const char* existing, const char* path) {
  REAL(link);
  return changed(real_link(existing, path));
}

int linkat(int from_dir, const char* existing, int to_dir, const char* path, int flags) {
  REAL(linkat);
  return changed(real_linkat(from_dir, existing, to_dir, path, flags));
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  return changed(real_fchmod(fd, mode));
}

int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  REAL(fchmodat);
  return changed(real_fchmodat(dir, path, mode, flags));
}
