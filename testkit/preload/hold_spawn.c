// Test-only LD_PRELOAD library: holds a process right before it starts a
// program and says how far it got, so that a test can run a second process
// into that very moment. Only this library reads its variables; the product
// never does.
//
//   ZAV_PRELOAD_HOLD_MARK=prefix  files made as the process gets there:
//                                 prefix.waiting before each flock that waits
//                                 for an exclusive lock and after each try
//                                 for one that finds it held, prefix.spawning
//                                 before the clone that starts a program
//   ZAV_PRELOAD_HOLD_GATE=path    a file the test holds locked exclusively:
//                                 the clone goes on once it can lock it
//                                 shared
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include "preload.h"

static void mark(const char* suffix) {
  const char* prefix = getenv("ZAV_PRELOAD_HOLD_MARK");
  if (prefix == NULL || *prefix == '\0') return;
  char path[4096];
  snprintf(path, sizeof path, "%s.%s", prefix, suffix);
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

int flock(int fd, int operation) {
  REAL(flock);
  if ((operation & LOCK_EX) != 0 && (operation & LOCK_NB) == 0) mark("waiting");
  const int result = real_flock(fd, operation);
  if (result != 0 && errno == EWOULDBLOCK && (operation & LOCK_EX) != 0) {
    const int error = errno;
    mark("waiting");
    errno = error;
  }
  return result;
}

int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  mark("spawning");
  const char* gate = getenv("ZAV_PRELOAD_HOLD_GATE");
  if (gate != NULL && *gate != '\0') {
    const int fd = open(gate, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      REAL(flock);
      while (real_flock(fd, LOCK_SH) != 0 && errno == EINTR) {
      }
      close(fd);
    }
  }
  RETURN_REAL_CLONE(fn, stack, flags, arg);
}
