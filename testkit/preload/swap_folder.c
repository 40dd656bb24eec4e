// Test-only LD_PRELOAD library: a local writer who swaps a folder for a link
// at one exact step, without any timing. The first open of a path that holds
// the given text moves the folder aside and puts a link to another folder in
// its place, then the open goes on. Once per run. Only this library reads its
// variables; the product never does.
//
//   ZAV_PRELOAD_SWAP_WHEN=text     the swap comes with the first open (open,
//                                  openat and their 64-bit names) of a path
//                                  holding it; a name relative to an open
//                                  folder counts with that folder's path
//   ZAV_PRELOAD_SWAP_FOLDER=path   the folder moved aside to "<path>.swapped"
//   ZAV_PRELOAD_SWAP_TO=path       what the link put at its name points to
//   ZAV_PRELOAD_SWAP_MARK=path     optional: a folder made once the swap is
//                                  done, for a run that clears the folder
//                                  moved aside
//   ZAV_PRELOAD_SWAP_ON_RENAME=1   optional: the swap comes instead with the
//                                  first rename whose source path ends with
//                                  ZAV_PRELOAD_SWAP_WHEN, opens do not count
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "preload.h"

static atomic_int swapped;

static int on_rename(void) {
  const char* on = getenv("ZAV_PRELOAD_SWAP_ON_RENAME");
  return on != NULL && *on != '\0';
}

static void swap_once(int dir, const char* name, int renaming) {
  const char* when = getenv("ZAV_PRELOAD_SWAP_WHEN");
  const char* folder = getenv("ZAV_PRELOAD_SWAP_FOLDER");
  const char* to = getenv("ZAV_PRELOAD_SWAP_TO");
  if (when == NULL || *when == '\0' || folder == NULL || to == NULL || name == NULL) return;
  if (renaming != on_rename()) return;
  char full[8192];
  const char* path = at_path(dir, name, full, sizeof full);
  if (renaming) {
    const size_t path_len = strlen(path);
    const size_t len = strlen(when);
    if (len > path_len || strcmp(path + path_len - len, when) != 0) return;
  } else if (strstr(path, when) == NULL) {
    return;
  }
  if (atomic_exchange(&swapped, 1) != 0) return;
  // Once for the whole run: a child started later finds the link in place.
  struct stat info;
  if (lstat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) return;
  char aside[8192];
  snprintf(aside, sizeof aside, "%s.swapped", folder);
  if (rename(folder, aside) != 0 || symlink(to, folder) != 0) {
    fprintf(stderr, "swap_folder: could not swap %s: %s\n", folder, strerror(errno));
    abort();
  }
  const char* mark = getenv("ZAV_PRELOAD_SWAP_MARK");
  if (mark != NULL && *mark != '\0') (void)mkdir(mark, 0755);
}

int open(const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  swap_once(AT_FDCWD, path, 0);
  REAL(open);
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  swap_once(AT_FDCWD, path, 0);
  REAL(open64);
  return real_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  swap_once(dir, path, 0);
  REAL(openat);
  return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  swap_once(dir, path, 0);
  REAL(openat64);
  return real_openat64(dir, path, flags, mode);
}

int rename(const char* from, const char* to) {
  swap_once(AT_FDCWD, from, 1);
  REAL(rename);
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  swap_once(from_dir, from, 1);
  REAL(renameat);
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  swap_once(from_dir, from, 1);
  REAL(renameat2);
  return real_renameat2(from_dir, from, to_dir, to, flags);
}
