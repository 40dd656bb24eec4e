// Test-only LD_PRELOAD library: records every flush a process asks for, then
// makes it. Only this library reads its variable; the product never does.
//
//   ZAV_PRELOAD_FLUSH_OUT=path   one line per flush is appended here: the
//                                process id, the call and the path of the
//                                descriptor it flushes ("-" for sync)
#define _GNU_SOURCE
#include <stdlib.h>

#include "preload.h"

// One write on a descriptor of its own, so that the lines of parallel
// processes never mix.
static void record(const char* call, int fd) {
  const char* out = getenv("ZAV_PRELOAD_FLUSH_OUT");
  if (out == NULL || *out == '\0') return;
  char path[4096] = "-";
  if (fd >= 0 && fd_path(fd, path, sizeof path) < 0) strcpy(path, "?");
  char line[4200];
  const int n = snprintf(line, sizeof line, "%d %s %s\n", (int)getpid(), call, path);
  if (n <= 0) return;
  const int saved = errno;
  const int log = open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log >= 0) {
    (void)!write(log, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    close(log);
  }
  errno = saved;
}

int fsync(int fd) {
  record("fsync", fd);
  REAL(fsync);
  return real_fsync(fd);
}

int fdatasync(int fd) {
  record("fdatasync", fd);
  REAL(fdatasync);
  return real_fdatasync(fd);
}

int syncfs(int fd) {
  record("syncfs", fd);
  REAL(syncfs);
  return real_syncfs(fd);
}

void sync(void) {
  record("sync", -1);
  REAL(sync);
  real_sync();
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  record("sync_file_range", fd);
  REAL(sync_file_range);
  return real_sync_file_range(fd, offset, nbytes, flags);
}
