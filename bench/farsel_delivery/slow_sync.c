// Makes every fsync and fdatasync of a program wait a given time first, as a
// busy disk does: LD_PRELOAD=slow_sync.so SLOW_SYNC_MS=6 program ...
// Used by run.sh to measure delivery with the store on a slow disk.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void Wait(void) {
  const char* text = getenv("SLOW_SYNC_MS");
  const long ms = text ? atol(text) : 0;
  if (ms <= 0) return;
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  Wait();
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  Wait();
  return real(fd);
}
