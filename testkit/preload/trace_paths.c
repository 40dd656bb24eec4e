// Test-only LD_PRELOAD library: records every open, stat and listing that
// names a path under a given folder by its whole path (the current folder or
// an absolute name) instead of by a name relative to an open folder handle.
// Such a call resolves every level of the path again, so a link planted in
// its middle redirects it. Only this library reads its variables; the product
// never does.
//
//   ZAV_PRELOAD_TRACE_UNDER=path   the folder watched; a call on the folder
//                                  itself is not recorded, one below it is
//   ZAV_PRELOAD_TRACE_OUT=path     the calls found are appended here, one line
//                                  each: the program, the call and the path
#define _GNU_SOURCE
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "preload.h"

// Appends the line with one write on a descriptor of its own, so that lines of
// parallel threads and processes do not mix; the open goes to libc directly.
static void record(const char* call, const char* path) {
  const char* out = getenv("ZAV_PRELOAD_TRACE_OUT");
  if (out == NULL || *out == '\0') return;
  char line[8448];
  const int n =
      snprintf(line, sizeof line, "%s %s %s\n", program_invocation_short_name, call, path);
  if (n <= 0) return;
  REAL(open);
  const int fd = real_open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  close(fd);
}

// Whether `path`, taken from the current folder or as absolute, names an
// entry below the watched folder.
static int below_watched(const char* path) {
  const char* under = getenv("ZAV_PRELOAD_TRACE_UNDER");
  if (under == NULL || *under == '\0' || path == NULL) return 0;
  char full[8192];
  if (path[0] != '/') {
    if (getcwd(full, sizeof full) == NULL) return 0;
    const size_t n = strlen(full);
    if (n + 1 + strlen(path) >= sizeof full) return 0;
    full[n] = '/';
    strcpy(full + n + 1, path);
    path = full;
  }
  const size_t len = strlen(under);
  if (strncmp(path, under, len) != 0 || path[len] != '/') return 0;
  // "<folder>/" and "<folder>/." are the folder itself.
  const char* rest = path + len;
  while (*rest == '/' || (rest[0] == '.' && (rest[1] == '/' || rest[1] == '\0'))) ++rest;
  return *rest != '\0';
}

static void check(const char* call, int dir, const char* path) {
  if (path == NULL) return;
  if (path[0] != '/' && dir != AT_FDCWD) return;
  if (below_watched(path)) record(call, path);
}

int open(const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  check("open", AT_FDCWD, path);
  REAL(open);
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  check("open", AT_FDCWD, path);
  REAL(open64);
  return real_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  check("openat", dir, path);
  REAL(openat);
  return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  OPEN_MODE(mode, flags)
  check("openat", dir, path);
  REAL(openat64);
  return real_openat64(dir, path, flags, mode);
}

int stat(const char* path, struct stat* info) {
  check("stat", AT_FDCWD, path);
  REAL(stat);
  return real_stat(path, info);
}

int stat64(const char* path, struct stat64* info) {
  check("stat", AT_FDCWD, path);
  REAL(stat64);
  return real_stat64(path, info);
}

int lstat(const char* path, struct stat* info) {
  check("lstat", AT_FDCWD, path);
  REAL(lstat);
  return real_lstat(path, info);
}

int lstat64(const char* path, struct stat64* info) {
  check("lstat", AT_FDCWD, path);
  REAL(lstat64);
  return real_lstat64(path, info);
}

int fstatat(int dir, const char* path, struct stat* info, int flags) {
  check("fstatat", dir, path);
  REAL(fstatat);
  return real_fstatat(dir, path, info, flags);
}

int fstatat64(int dir, const char* path, struct stat64* info, int flags) {
  check("fstatat", dir, path);
  REAL(fstatat64);
  return real_fstatat64(dir, path, info, flags);
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* info) {
  check("statx", dir, path);
  REAL(statx);
  return real_statx(dir, path, flags, mask, info);
}

int access(const char* path, int mode) {
  check("access", AT_FDCWD, path);
  REAL(access);
  return real_access(path, mode);
}

int faccessat(int dir, const char* path, int mode, int flags) {
  check("faccessat", dir, path);
  REAL(faccessat);
  return real_faccessat(dir, path, mode, flags);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  check("readlink", AT_FDCWD, path);
  REAL(readlink);
  return real_readlink(path, buffer, size);
}

DIR* opendir(const char* path) {
  check("opendir", AT_FDCWD, path);
  REAL(opendir);
  return real_opendir(path);
}
