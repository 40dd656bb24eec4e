// Test-only LD_PRELOAD library: makes chosen file operations fail the way a
// file held open by another program does on Windows (a sharing violation,
// EBUSY here), and hard links fail the way they do across volumes. Only this
// library reads its variables; the product never does.
//
//   ZAV_PRELOAD_RENAME_EBUSY=suffix[:suffix...]  a rename whose destination path
//                                                ends with one of them fails EBUSY
//   ZAV_PRELOAD_UNLINK_EBUSY=suffix[:suffix...]  the same for unlink and rmdir
//   ZAV_PRELOAD_LINK_ERRNO=N                     every hard link fails with errno N
//                                                (18 = EXDEV, 1 = EPERM)
//   ZAV_PRELOAD_FSYNC_EIO=suffix[:suffix...]     an fsync of a file or folder whose
//                                                path ends with one of them fails EIO
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int ends_with_listed(const char* variable, const char* path) {
  const char* list = getenv(variable);
  if (list == NULL || *list == '\0' || path == NULL) return 0;
  const size_t path_len = strlen(path);
  while (*list != '\0') {
    const char* end = strchr(list, ':');
    const size_t len = end ? (size_t)(end - list) : strlen(list);
    if (len > 0 && len <= path_len && memcmp(path + path_len - len, list, len) == 0) return 1;
    if (end == NULL) break;
    list = end + 1;
  }
  return 0;
}

// The same for a name relative to an open folder (the *at calls): the
// folder's own path, from /proc, is put in front of it first.
static int at_ends_with_listed(const char* variable, int dir, const char* name) {
  if (name == NULL || name[0] == '/' || dir == AT_FDCWD) return ends_with_listed(variable, name);
  char link[64];
  char full[8192];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  const ssize_t n = readlink(link, full, sizeof full - 1);
  if (n < 0 || (size_t)n + 1 + strlen(name) >= sizeof full) return ends_with_listed(variable, name);
  full[n] = '/';
  strcpy(full + n + 1, name);
  return ends_with_listed(variable, full);
}

static int link_errno(void) {
  const char* text = getenv("ZAV_PRELOAD_LINK_ERRNO");
  if (text == NULL || *text == '\0') return 0;
  return atoi(text);
}

// The next definition of `name` (libc's), as a function pointer. memcpy keeps
// the object-to-function pointer conversion within ISO C.
#define REAL(name)                                     \
  __typeof__(&name) real_##name;                       \
  do {                                                 \
    void* symbol = dlsym(RTLD_NEXT, #name);            \
    memcpy(&real_##name, &symbol, sizeof real_##name); \
  } while (0)

int rename(const char* from, const char* to) {
  if (ends_with_listed("ZAV_PRELOAD_RENAME_EBUSY", to)) {
    errno = EBUSY;
    return -1;
  }
  REAL(rename);
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (at_ends_with_listed("ZAV_PRELOAD_RENAME_EBUSY", to_dir, to)) {
    errno = EBUSY;
    return -1;
  }
  REAL(renameat);
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (at_ends_with_listed("ZAV_PRELOAD_RENAME_EBUSY", to_dir, to)) {
    errno = EBUSY;
    return -1;
  }
  REAL(renameat2);
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  if (ends_with_listed("ZAV_PRELOAD_UNLINK_EBUSY", path)) {
    errno = EBUSY;
    return -1;
  }
  REAL(unlink);
  return real_unlink(path);
}

int unlinkat(int dir, const char* path, int flags) {
  if (at_ends_with_listed("ZAV_PRELOAD_UNLINK_EBUSY", dir, path)) {
    errno = EBUSY;
    return -1;
  }
  REAL(unlinkat);
  return real_unlinkat(dir, path, flags);
}

int rmdir(const char* path) {
  if (ends_with_listed("ZAV_PRELOAD_UNLINK_EBUSY", path)) {
    errno = EBUSY;
    return -1;
  }
  REAL(rmdir);
  return real_rmdir(path);
}

int remove(const char* path) {
  if (ends_with_listed("ZAV_PRELOAD_UNLINK_EBUSY", path)) {
    errno = EBUSY;
    return -1;
  }
  REAL(remove);
  return real_remove(path);
}

int link(const char* existing, const char* path) {
  const int error = link_errno();
  if (error != 0) {
    errno = error;
    return -1;
  }
  REAL(link);
  return real_link(existing, path);
}

int linkat(int from_dir, const char* existing, int to_dir, const char* path, int flags) {
  const int error = link_errno();
  if (error != 0) {
    errno = error;
    return -1;
  }
  REAL(linkat);
  return real_linkat(from_dir, existing, to_dir, path, flags);
}

int fsync(int fd) {
  char link[64];
  char full[8192];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, full, sizeof full - 1);
  if (n > 0) {
    full[n] = '\0';
    if (ends_with_listed("ZAV_PRELOAD_FSYNC_EIO", full)) {
      errno = EIO;
      return -1;
    }
  }
  REAL(fsync);
  return real_fsync(fd);
}
