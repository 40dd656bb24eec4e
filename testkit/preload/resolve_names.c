// Test-only LD_PRELOAD library: a resolver the test controls. Host names listed
// in ZAV_PRELOAD_RESOLVE (separated by commas) resolve to 127.0.0.1, so that a
// request for a name no DNS knows reaches a test's release host with the name
// in its TLS handshake and Host header; every other name resolves as usual.
// Only this library reads its variable; the product never does.
//
//   ZAV_PRELOAD_RESOLVE=xn--bcher-kva.example,xn--fsq.example
//   ZAV_PRELOAD_RESOLVE_OUT=path   each name looked up is appended here, a line each
#define _GNU_SOURCE
#include <netdb.h>
#include <stdlib.h>

#include "preload.h"

static void record(const char* node) {
  const char* out = getenv("ZAV_PRELOAD_RESOLVE_OUT");
  if (out == NULL || *out == '\0' || node == NULL) return;
  char line[1100];
  const int n = snprintf(line, sizeof line, "%s\n", node);
  if (n <= 0 || (size_t)n >= sizeof line) return;
  REAL(open);
  const int fd = real_open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line, (size_t)n);
  close(fd);
}

static int listed(const char* node) {
  const char* names = getenv("ZAV_PRELOAD_RESOLVE");
  if (node == NULL || names == NULL) return 0;
  const size_t length = strlen(node);
  for (const char* at = names; *at != '\0';) {
    const char* end = strchr(at, ',');
    const size_t n = end ? (size_t)(end - at) : strlen(at);
    if (n == length && strncmp(at, node, n) == 0) return 1;
    if (end == NULL) break;
    at = end + 1;
  }
  return 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  REAL(getaddrinfo);
  record(node);
  return real_getaddrinfo(listed(node) ? "127.0.0.1" : node, service, hints, res);
}
