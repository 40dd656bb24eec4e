// Shared by the test-only LD_PRELOAD libraries beside this file.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

// The next definition of `name` (libc's), as a function pointer. memcpy keeps
// the object-to-function pointer conversion within ISO C.
#define REAL(name)                                     \
  __typeof__(&name) real_##name;                       \
  do {                                                 \
    void* symbol = dlsym(RTLD_NEXT, #name);            \
    memcpy(&real_##name, &symbol, sizeof real_##name); \
  } while (0)

// Ends a stand-in for clone(fn, stack, flags, arg, ...) with libc's clone of
// the same seven arguments (the launcher passes all seven).
#define RETURN_REAL_CLONE(fn, stack, flags, arg)                          \
  do {                                                                    \
    va_list more;                                                         \
    va_start(more, arg);                                                  \
    pid_t* parent_tid = va_arg(more, pid_t*);                             \
    void* tls = va_arg(more, void*);                                      \
    pid_t* child_tid = va_arg(more, pid_t*);                              \
    va_end(more);                                                         \
    REAL(clone);                                                          \
    return real_clone(fn, stack, flags, arg, parent_tid, tls, child_tid); \
  } while (0)

// Ends the call with -1 and `error` when `condition` holds.
#define FAIL_IF(condition, error) \
  do {                            \
    if (condition) {              \
      errno = (error);            \
      return -1;                  \
    }                             \
  } while (0)

// The mode argument of open and its kin, passed only with O_CREAT or O_TMPFILE.
#define OPEN_MODE(mode, flags)           \
  mode_t mode = 0;                       \
  if ((flags) & (O_CREAT | O_TMPFILE)) { \
    va_list mode##_args;                 \
    va_start(mode##_args, flags);        \
    mode = va_arg(mode##_args, mode_t);  \
    va_end(mode##_args);                 \
  }

// The path of the open descriptor `fd`, from /proc, in `full`; its length, or
// -1 when it is unknown or does not fit.
static inline ssize_t fd_path(int fd, char* full, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, full, size - 1);
  if (n >= 0) full[n] = '\0';
  return n;
}

// The path to match for a name relative to an open folder (the *at calls):
// the folder's own path is put in front of it; the name itself when it is
// absolute, relative to the current folder, or the folder's path is unknown.
static inline const char* at_path(int dir, const char* name, char* full, size_t size) {
  if (name == NULL || name[0] == '/' || dir == AT_FDCWD) return name;
  const ssize_t n = fd_path(dir, full, size);
  if (n < 0 || (size_t)n + 1 + strlen(name) >= size) return name;
  full[n] = '/';
  strcpy(full + n + 1, name);
  return full;
}
