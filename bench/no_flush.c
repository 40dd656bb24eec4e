// Preloaded into a benchmark's child to turn every flush into a no-op: the
// install's time without its durability, the floor of network and disk.
#define _GNU_SOURCE
#include <fcntl.h>
#include <unistd.h>

int fsync(int fd) {
  (void)fd;
  return 0;
}
int fdatasync(int fd) {
  (void)fd;
  return 0;
}
int syncfs(int fd) {
  (void)fd;
  return 0;
}
void sync(void) {}
int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  (void)fd;
  (void)offset;
  (void)nbytes;
  (void)flags;
  return 0;
}
