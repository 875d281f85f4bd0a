/* Preloaded into a kit's process by tests: catches a thread that makes its
 * Python thread state without the interpreter lock, and holds it right there.
 *
 * Python 3.8 to 3.11 take the runtime's lock on the list of thread states
 * with sem_wait while they make a thread state. A thread that takes one of
 * Python's own locks while it has no thread state is making one: it has no
 * state to hold the interpreter lock with. Once armed (hold_arm, through
 * ctypes), every such lock taken is counted (hold_count), and the first
 * thread to take one is kept there, the lock taken, until the process forks
 * or 20 s pass; a byte on the descriptor given to hold_arm says that it is
 * held. A child forked meanwhile gets that lock taken, as one forked at that
 * moment by chance would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stddef.h>
#include <time.h>
#include <unistd.h>

static atomic_int armed;
static atomic_int taken;  /* Python's locks taken by threads without a thread state */
static int held_fd = -1;
static void* (*this_thread_state)(void);
static void* python_base; /* the object that holds Python's lock code */

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int held;   /* under mu: a thread has been held */
static int forked; /* under mu */

static void after_fork_in_parent(void) {
  pthread_mutex_lock(&mu);
  forked = 1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mu);
}

/* A child holds nothing: it is the process under test's child. */
static void after_fork_in_child(void) { atomic_store(&armed, 0); }

__attribute__((constructor)) static void start(void) {
  pthread_atfork(NULL, after_fork_in_parent, after_fork_in_child);
}

int hold_arm(int fd) {
  this_thread_state = (void* (*)(void))dlsym(RTLD_DEFAULT, "PyGILState_GetThisThreadState");
  void* lock_code = dlsym(RTLD_DEFAULT, "PyThread_acquire_lock_timed");
  Dl_info info;
  if (this_thread_state == NULL || lock_code == NULL || dladdr(lock_code, &info) == 0) return -1;
  python_base = info.dli_fbase;
  held_fd = fd;
  atomic_store(&armed, 1);
  return 0;
}

int hold_count(void) { return atomic_load(&taken); }

static int called_from_python(void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fbase == python_base;
}

static void hold_the_first(void) {
  pthread_mutex_lock(&mu);
  if (!held) {
    held = 1;
    (void)!write(held_fd, "h", 1);
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 20;
    while (!forked && pthread_cond_timedwait(&changed, &mu, &until) != ETIMEDOUT) {
    }
  }
  pthread_mutex_unlock(&mu);
}

int sem_wait(sem_t* sem) {
  static int (*real)(sem_t*);
  if (real == NULL) real = (int (*)(sem_t*))dlsym(RTLD_NEXT, "sem_wait");
  void* caller = __builtin_return_address(0);
  const int r = real(sem);
  if (r == 0 && atomic_load(&armed) && this_thread_state() == NULL && called_from_python(caller)) {
    atomic_fetch_add(&taken, 1);
    hold_the_first();
  }
  return r;
}
