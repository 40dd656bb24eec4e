// Test-only LD_PRELOAD library: a thread started by any thread but the
// process's first fails the way it does for a user with no process to spare
// (EAGAIN), so a test reaches the failure of a thread that code starts for
// itself on a worker it was given. Only this library reads its variable; the
// product never does.
//
//   ZAV_PRELOAD_NESTED_THREAD_EAGAIN=1  every pthread_create called from a
//                                       thread other than the first fails
#define _GNU_SOURCE
#include <pthread.h>
#include <stdlib.h>

#include "preload.h"

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  REAL(pthread_create);
  const char* armed = getenv("ZAV_PRELOAD_NESTED_THREAD_EAGAIN");
  if (armed != NULL && strcmp(armed, "1") == 0 && gettid() != getpid()) return EAGAIN;
  return real_pthread_create(thread, attr, start, arg);
}
