// Test-only LD_PRELOAD library: renames one path onto another at the moment
// the process starts a program, between whatever it checked and the start
// itself, as a local writer racing the launcher would. Once per process. Only
// this library reads its variables; the product never does.
//
//   ZAV_PRELOAD_SWAP_FROM=path  the entry put in place...
//   ZAV_PRELOAD_SWAP_TO=path    ...at this name, right before the clone that starts it
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "preload.h"

static int swapped = 0;

int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  const char* from = getenv("ZAV_PRELOAD_SWAP_FROM");
  const char* to = getenv("ZAV_PRELOAD_SWAP_TO");
  if (!swapped && from != NULL && to != NULL && *from != '\0' && *to != '\0') {
    swapped = 1;
    if (rename(from, to) != 0) perror("swap_before_spawn");
  }
  RETURN_REAL_CLONE(fn, stack, flags, arg);
}
