// Test-only LD_PRELOAD library: a player who puts an entry of their own at a
// name at one exact step, without any timing. Each look at, open or removal
// of the watched name counts; right before the chosen one runs, whatever
// stands at the name is moved aside and the player's entry is moved there.
// Once per run. Only this library reads its variables; the product never does.
//
//   ZAV_PRELOAD_SWAP_ENTRY=path        the name swapped (the whole path)
//   ZAV_PRELOAD_SWAP_ENTRY_WITH=path   the entry moved there; what stood at
//                                      the name goes to "<path>.aside"
//   ZAV_PRELOAD_SWAP_ENTRY_AT=N        the Nth counted call is the one
//   ZAV_PRELOAD_SWAP_ENTRY_WATCH=path  the name whose calls count (the
//                                      swapped name when unset)
//   ZAV_PRELOAD_SWAP_ENTRY_ON=create   only opens that create a file count
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stdbool.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "preload.h"

static atomic_int calls;

static void count_and_swap(int dir, const char* name, bool creates) {
  const char* swapped = getenv("ZAV_PRELOAD_SWAP_ENTRY");
  const char* with = getenv("ZAV_PRELOAD_SWAP_ENTRY_WITH");
  const char* at = getenv("ZAV_PRELOAD_SWAP_ENTRY_AT");
  const char* watched = getenv("ZAV_PRELOAD_SWAP_ENTRY_WATCH");
  const char* on = getenv("ZAV_PRELOAD_SWAP_ENTRY_ON");
  if (swapped == NULL || with == NULL || at == NULL || name == NULL) return;
  if (watched == NULL) watched = swapped;
  if (on != NULL && strcmp(on, "create") == 0 && !creates) return;
  char full[8192];
  const char* path = at_path(dir, name, full, sizeof full);
  if (strcmp(path, watched) != 0) return;
  if (atomic_fetch_add(&calls, 1) + 1 != atoi(at)) return;
  char aside[8192];
  snprintf(aside, sizeof aside, "%s.aside", swapped);
  REAL(rename);
  if (real_rename(swapped, aside) != 0 && errno != ENOENT) {
    fprintf(stderr, "swap_entry: could not move %s aside: %s\n", swapped, strerror(errno));
    abort();
  }
  if (real_rename(with, swapped) != 0) {
    fprintf(stderr, "swap_entry: could not swap %s: %s\n", swapped, strerror(errno));
    abort();
  }
}

int fstatat(int dir, const char* name, struct stat* info, int flags) {
  count_and_swap(dir, name, false);
  REAL(fstatat);
  return real_fstatat(dir, name, info, flags);
}

int fstatat64(int dir, const char* name, struct stat64* info, int flags) {
  count_and_swap(dir, name, false);
  REAL(fstatat64);
  return real_fstatat64(dir, name, info, flags);
}

int openat(int dir, const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  count_and_swap(dir, path, (flags & O_CREAT) != 0);
  REAL(openat);
  return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  count_and_swap(dir, path, (flags & O_CREAT) != 0);
  REAL(openat64);
  return real_openat64(dir, path, flags, mode);
}

int unlinkat(int dir, const char* path, int flags) {
  count_and_swap(dir, path, false);
  REAL(unlinkat);
  return real_unlinkat(dir, path, flags);
}
