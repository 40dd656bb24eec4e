/* Test-only LD_PRELOAD library: makes rename(2) report EBUSY, as Windows
 * reports a sharing violation, for the first ZAV_RENAME_BUSY_COUNT renames
 * whose target ends with ZAV_RENAME_BUSY_MATCH; every other rename is the
 * system's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static atomic_long failed;

int rename(const char* from, const char* to) {
  const char* match = getenv("ZAV_RENAME_BUSY_MATCH");
  const char* count = getenv("ZAV_RENAME_BUSY_COUNT");
  if (match && count) {
    size_t to_len = strlen(to), match_len = strlen(match);
    if (to_len >= match_len && strcmp(to + to_len - match_len, match) == 0 &&
        atomic_fetch_add(&failed, 1) < atol(count)) {
      errno = EBUSY;
      return -1;
    }
  }
  /* dlsym returns an object pointer; copy its bits into the function pointer. */
  int (*real_rename)(const char*, const char*);
  void* symbol = dlsym(RTLD_NEXT, "rename");
  memcpy(&real_rename, &symbol, sizeof real_rename);
  return real_rename(from, to);
}
