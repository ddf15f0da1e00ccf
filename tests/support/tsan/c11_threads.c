// C11 threads on POSIX threads, for test runs under ThreadSanitizer.
//
// glibc implements thrd_*, mtx_*, cnd_* and call_once inside libc, calling its
// own pthread code directly; ThreadSanitizer intercepts only the pthread entry
// points, so it sees neither the threads librdkafka starts nor their locks and
// reports every access between them as a race. Preloaded (LD_PRELOAD), this
// library takes those calls and makes them through the intercepted pthread
// functions instead. The types line up: in glibc thrd_t is a pthread_t,
// mtx_t, cnd_t and once_flag have the size and layout of pthread_mutex_t,
// pthread_cond_t and pthread_once_t.
//
// One edge the library keeps is out of ThreadSanitizer's sight: librdkafka
// makes an object (a handle, a broker, a partition) and initialises its lock
// on one thread, and another of its threads reaches the object through the
// library's own memory (fields and atomics of uninstrumented code) and locks
// it. ThreadSanitizer counts mtx_init as a write to the lock and sees no order
// between it and the other thread's mtx_lock, so it reports a race of the
// library with itself. The shim gives that edge back, and only that one: the
// initialisation releases beside the lock's address and every lock acquires
// there first, as no thread can lock a lock before its initialisation is
// visible to it. Nothing is ignored: the lock and unlock order everything as
// before, and no access of the project's code is hidden.

#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <threads.h>
#include <time.h>

// ThreadSanitizer's runtime. Weak: the preload reaches the servers the tests
// start too (mariadbd, node), which have no such runtime.
void __tsan_acquire(void* addr) __attribute__((weak));
void __tsan_release(void* addr) __attribute__((weak));

// The edge has an address of its own (the lock's second byte), so acquiring
// it brings only the initialisation, not what earlier holders of the lock
// released (that comes with the lock itself, once taken).
static void lock_initialised(void* m) {
  if (__tsan_release) __tsan_release((char*)m + 1);
}
static void lock_taken_after_init(void* m) {
  if (__tsan_acquire) __tsan_acquire((char*)m + 1);
}

_Static_assert(sizeof(thrd_t) == sizeof(pthread_t), "thrd_t is not a pthread_t");
_Static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t), "mtx_t is not a pthread_mutex_t");
_Static_assert(sizeof(cnd_t) == sizeof(pthread_cond_t), "cnd_t is not a pthread_cond_t");
_Static_assert(sizeof(once_flag) == sizeof(pthread_once_t), "once_flag is not a pthread_once_t");

static int thrd_result(int err) {
  switch (err) {
    case 0: return thrd_success;
    case EBUSY: return thrd_busy;
    case ETIMEDOUT: return thrd_timedout;
    case ENOMEM: return thrd_nomem;
    default: return thrd_error;
  }
}

struct start {
  thrd_start_t func;
  void* arg;
};

static void* trampoline(void* p) {
  struct start s = *(struct start*)p;
  free(p);
  return (void*)(intptr_t)s.func(s.arg);
}

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  struct start* s = malloc(sizeof *s);
  if (s == NULL) return thrd_nomem;
  s->func = func;
  s->arg = arg;
  int err = pthread_create((pthread_t*)thr, NULL, trampoline, s);
  if (err != 0) free(s);
  return thrd_result(err);
}

int thrd_join(thrd_t thr, int* res) {
  void* ret = NULL;
  int err = pthread_join((pthread_t)thr, &ret);
  if (err == 0 && res != NULL) *res = (int)(intptr_t)ret;
  return thrd_result(err);
}

int thrd_detach(thrd_t thr) { return thrd_result(pthread_detach((pthread_t)thr)); }

thrd_t thrd_current(void) { return (thrd_t)pthread_self(); }

int thrd_equal(thrd_t a, thrd_t b) { return pthread_equal((pthread_t)a, (pthread_t)b); }

_Noreturn void thrd_exit(int res) { pthread_exit((void*)(intptr_t)res); }

int mtx_init(mtx_t* m, int type) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return thrd_error;
  if (type & mtx_recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int err = pthread_mutex_init((pthread_mutex_t*)m, &attr);
  pthread_mutexattr_destroy(&attr);
  if (err == 0) lock_initialised(m);  // the lock is usable from here on
  return thrd_result(err);
}

int mtx_lock(mtx_t* m) {
  lock_taken_after_init(m);
  return thrd_result(pthread_mutex_lock((pthread_mutex_t*)m));
}

int mtx_trylock(mtx_t* m) {
  lock_taken_after_init(m);
  return thrd_result(pthread_mutex_trylock((pthread_mutex_t*)m));
}

int mtx_timedlock(mtx_t* restrict m, const struct timespec* restrict ts) {
  lock_taken_after_init(m);
  return thrd_result(pthread_mutex_timedlock((pthread_mutex_t*)m, ts));
}

int mtx_unlock(mtx_t* m) { return thrd_result(pthread_mutex_unlock((pthread_mutex_t*)m)); }

void mtx_destroy(mtx_t* m) { pthread_mutex_destroy((pthread_mutex_t*)m); }

int cnd_init(cnd_t* c) { return thrd_result(pthread_cond_init((pthread_cond_t*)c, NULL)); }

int cnd_signal(cnd_t* c) { return thrd_result(pthread_cond_signal((pthread_cond_t*)c)); }

int cnd_broadcast(cnd_t* c) { return thrd_result(pthread_cond_broadcast((pthread_cond_t*)c)); }

int cnd_wait(cnd_t* c, mtx_t* m) {
  return thrd_result(pthread_cond_wait((pthread_cond_t*)c, (pthread_mutex_t*)m));
}

int cnd_timedwait(cnd_t* restrict c, mtx_t* restrict m, const struct timespec* restrict ts) {
  return thrd_result(pthread_cond_timedwait((pthread_cond_t*)c, (pthread_mutex_t*)m, ts));
}

void cnd_destroy(cnd_t* c) { pthread_cond_destroy((pthread_cond_t*)c); }

void call_once(once_flag* flag, void (*func)(void)) { pthread_once((pthread_once_t*)flag, func); }
