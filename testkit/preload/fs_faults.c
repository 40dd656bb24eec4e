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
#include <stdlib.h>

#include "preload.h"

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

// The same for a name relative to an open folder (the *at calls).
static int at_ends_with_listed(const char* variable, int dir, const char* name) {
  char full[8192];
  return ends_with_listed(variable, at_path(dir, name, full, sizeof full));
}

static int link_errno(void) {
  const char* text = getenv("ZAV_PRELOAD_LINK_ERRNO");
  if (text == NULL || *text == '\0') return 0;
  return atoi(text);
}

int rename(const char* from, const char* to) {
  FAIL_IF(ends_with_listed("ZAV_PRELOAD_RENAME_EBUSY", to), EBUSY);
  REAL(rename);
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  FAIL_IF(at_ends_with_listed("ZAV_PRELOAD_RENAME_EBUSY", to_dir, to), EBUSY);
  REAL(renameat);
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  FAIL_IF(at_ends_with_listed("ZAV_PRELOAD_RENAME_EBUSY", to_dir, to), EBUSY);
  REAL(renameat2);
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  FAIL_IF(ends_with_listed("ZAV_PRELOAD_UNLINK_EBUSY", path), EBUSY);
  REAL(unlink);
  return real_unlink(path);
}

int unlinkat(int dir, const char* path, int flags) {
  FAIL_IF(at_ends_with_listed("ZAV_PRELOAD_UNLINK_EBUSY", dir, path), EBUSY);
  REAL(unlinkat);
  return real_unlinkat(dir, path, flags);
}

int rmdir(const char* path) {
  FAIL_IF(ends_with_listed("ZAV_PRELOAD_UNLINK_EBUSY", path), EBUSY);
  REAL(rmdir);
  return real_rmdir(path);
}

int remove(const char* path) {
  FAIL_IF(ends_with_listed("ZAV_PRELOAD_UNLINK_EBUSY", path), EBUSY);
  REAL(remove);
  return real_remove(path);
}

int link(const char* existing, const char* path) {
  FAIL_IF(link_errno() != 0, link_errno());
  REAL(link);
  return real_link(existing, path);
}

int linkat(int from_dir, const char* existing, int to_dir, const char* path, int flags) {
  FAIL_IF(link_errno() != 0, link_errno());
  REAL(linkat);
  return real_linkat(from_dir, existing, to_dir, path, flags);
}

int fsync(int fd) {
  char full[8192];
  FAIL_IF(fd_path(fd, full, sizeof full) > 0 && ends_with_listed("ZAV_PRELOAD_FSYNC_EIO", full),
          EIO);
  REAL(fsync);
  return real_fsync(fd);
}
