/* A C library allocation fault injector, for the tests only, loaded with
 * LD_PRELOAD: once armed, it lets `skip` more calls of malloc, calloc and
 * realloc through and refuses the ones after them, `count` of them or, with
 * a negative count, all, until it is disarmed. It reaches what the
 * interpreter's own allocator hooks do not: the native memory of an
 * extension (operator new, malloc), and the C library's own use of malloc
 * (a thread's block of a loaded library's thread-local storage).
 *
 *   ctypes.CDLL(None).malloc_faults_arm(skip, count); ...; malloc_faults_disarm()
 *
 * Only the calling thread's allocations count, so that another thread of the
 * process goes on as it was. Never installed. */
#define _GNU_SOURCE
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);

/* Initial-exec: the injector's own thread-local state must never need an
 * allocation of its own. */
static __thread __attribute__((tls_model("initial-exec"))) int armed;
static __thread __attribute__((tls_model("initial-exec"))) long skip_left;
static __thread __attribute__((tls_model("initial-exec"))) long refusals_left;
static __thread __attribute__((tls_model("initial-exec"))) long refused;

void malloc_faults_arm(long skip, long count) {
  skip_left = skip;
  refusals_left = count;
  refused = 0;
  armed = 1;
}

/* Disarms, and returns how many calls were refused. */
long malloc_faults_disarm(void) {
  armed = 0;
  return refused;
}

static int refuses(void) {
  if (!armed) return 0;
  if (skip_left > 0) {
    --skip_left;
    return 0;
  }
  if (refusals_left == 0) return 0;
  if (refusals_left > 0) --refusals_left;
  ++refused;
  return 1;
}

void* malloc(size_t size) { return refuses() ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return refuses() ? NULL : __libc_calloc(count, size); }
void* realloc(void* pointer, size_t size) {
  return refuses() ? NULL : __libc_realloc(pointer, size);
}
