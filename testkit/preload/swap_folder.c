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
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "preload.h"

static atomic_int swapped;

static void swap_once(int dir, const char* name) {
  const char* when = getenv("ZAV_PRELOAD_SWAP_WHEN");
  const char* folder = getenv("ZAV_PRELOAD_SWAP_FOLDER");
  const char* to = getenv("ZAV_PRELOAD_SWAP_TO");
  if (when == NULL || *when == '\0' || folder == NULL || to == NULL || name == NULL) return;
  char full[8192];
  const char* path = at_path(dir, name, full, sizeof full);
  if (strstr(path, when) == NULL || atomic_exchange(&swapped, 1) != 0) return;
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
  swap_once(AT_FDCWD, path);
  REAL(open);
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  swap_once(AT_FDCWD, path);
  REAL(open64);
  return real_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  swap_once(dir, path);
  REAL(openat);
  return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  swap_once(dir, path);
  REAL(openat64);
  return real_openat64(dir, path, flags, mode);
}
