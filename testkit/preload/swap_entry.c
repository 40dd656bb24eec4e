// Test-only LD_PRELOAD library: a player who puts a folder of their own at a
// name at one exact step, without any timing. Each look at, open or removal
// of the name counts; right before the chosen one runs, whatever stands at
// the name is moved aside and the player's folder is moved there. Once per
// run. Only this library reads its variables; the product never does.
//
//   ZAV_PRELOAD_SWAP_ENTRY=path       the name watched (the whole path)
//   ZAV_PRELOAD_SWAP_ENTRY_WITH=path  the folder moved there; what stood at
//                                     the name goes to "<path>.aside"
//   ZAV_PRELOAD_SWAP_ENTRY_AT=N       the Nth call on the name is the one
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "preload.h"

static atomic_int calls;

static void count_and_swap(int dir, const char* name) {
  const char* watched = getenv("ZAV_PRELOAD_SWAP_ENTRY");
  const char* with = getenv("ZAV_PRELOAD_SWAP_ENTRY_WITH");
  const char* at = getenv("ZAV_PRELOAD_SWAP_ENTRY_AT");
  if (watched == NULL || with == NULL || at == NULL || name == NULL) return;
  char full[8192];
  const char* path = at_path(dir, name, full, sizeof full);
  if (strcmp(path, watched) != 0) return;
  if (atomic_fetch_add(&calls, 1) + 1 != atoi(at)) return;
  char aside[8192];
  snprintf(aside, sizeof aside, "%s.aside", watched);
  REAL(rename);
  if (real_rename(watched, aside) != 0 || real_rename(with, watched) != 0) {
    fprintf(stderr, "swap_entry: could not swap %s: %s\n", watched, strerror(errno));
    abort();
  }
}

int fstatat(int dir, const char* name, struct stat* info, int flags) {
  count_and_swap(dir, name);
  REAL(fstatat);
  return real_fstatat(dir, name, info, flags);
}

int fstatat64(int dir, const char* name, struct stat64* info, int flags) {
  count_and_swap(dir, name);
  REAL(fstatat64);
  return real_fstatat64(dir, name, info, flags);
}

int openat(int dir, const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  count_and_swap(dir, path);
  REAL(openat);
  return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  count_and_swap(dir, path);
  REAL(openat64);
  return real_openat64(dir, path, flags, mode);
}

int unlinkat(int dir, const char* path, int flags) {
  count_and_swap(dir, path);
  REAL(unlinkat);
  return real_unlinkat(dir, path, flags);
}
