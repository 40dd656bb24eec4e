// Test-only LD_PRELOAD library: ends the process with SIGKILL right after a
// chosen file operation succeeds, as a crash or a kill between two steps
// would. Only this library reads its variables; the product never does.
//
//   ZAV_PRELOAD_KILL_AFTER_UNLINK=suffix  after removing a path ending with it
//   ZAV_PRELOAD_KILL_AFTER_CREATE=suffix  after opening a path ending with it
//                                         with O_CREAT
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int ends_with(const char* variable, const char* path) {
  const char* suffix = getenv(variable);
  if (suffix == NULL || *suffix == '\0' || path == NULL) return 0;
  const size_t path_len = strlen(path);
  const size_t len = strlen(suffix);
  return len <= path_len && memcmp(path + path_len - len, suffix, len) == 0;
}

// The same for a name relative to an open folder.
static int at_ends_with(const char* variable, int dir, const char* name) {
  if (name == NULL || name[0] == '/' || dir == AT_FDCWD) return ends_with(variable, name);
  char link[64];
  char full[8192];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  const ssize_t n = readlink(link, full, sizeof full - 1);
  if (n < 0 || (size_t)n + 1 + strlen(name) >= sizeof full) return ends_with(variable, name);
  full[n] = '/';
  strcpy(full + n + 1, name);
  return ends_with(variable, full);
}

static void die_now(void) { kill(getpid(), SIGKILL); }

#define REAL(name)                                     \
  __typeof__(&name) real_##name;                       \
  do {                                                 \
    void* symbol = dlsym(RTLD_NEXT, #name);            \
    memcpy(&real_##name, &symbol, sizeof real_##name); \
  } while (0)

int unlink(const char* path) {
  REAL(unlink);
  const int result = real_unlink(path);
  if (result == 0 && ends_with("ZAV_PRELOAD_KILL_AFTER_UNLINK", path)) die_now();
  return result;
}

int unlinkat(int dir, const char* path, int flags) {
  REAL(unlinkat);
  const int result = real_unlinkat(dir, path, flags);
  if (result == 0 && at_ends_with("ZAV_PRELOAD_KILL_AFTER_UNLINK", dir, path)) die_now();
  return result;
}

static int opened(int fd, int dir, const char* path, int flags) {
  if (fd >= 0 && (flags & O_CREAT) != 0 && at_ends_with("ZAV_PRELOAD_KILL_AFTER_CREATE", dir, path))
    die_now();
  return fd;
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  REAL(open);
  return opened(real_open(path, flags, mode), AT_FDCWD, path, flags);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  REAL(open64);
  return opened(real_open64(path, flags, mode), AT_FDCWD, path, flags);
}

int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  REAL(openat);
  return opened(real_openat(dir, path, flags, mode), dir, path, flags);
}

int openat64(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  REAL(openat64);
  return opened(real_openat64(dir, path, flags, mode), dir, path, flags);
}
