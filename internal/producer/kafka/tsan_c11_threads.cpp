// Thread-sanitizer lane only: C11 thread, mutex and condition functions
// routed to the POSIX functions they wrap.
//
// librdkafka runs its threads with thrd_create, which glibc implements
// without going through pthread_create, so ThreadSanitizer never sets those
// threads up and they crash at their first allocation; its C11 mutexes and
// conditions are invisible to it too, so every hand-over through librdkafka
// would look like a race. Defined in the executable, these take precedence
// over glibc's for librdkafka; glibc's C11 types are layout-compatible with
// the POSIX ones they wrap. The lane's suppressions for librdkafka live here
// too, so that every such executable carries them.
#include <pthread.h>
#include <threads.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace {

struct Start {
  thrd_start_t fn;
  void* arg;
};

void* trampoline(void* p) {
  std::unique_ptr<Start> s(static_cast<Start*>(p));
  return reinterpret_cast<void*>(static_cast<intptr_t>(s->fn(s->arg)));
}

int result(int rc) {
  if (rc == 0) return thrd_success;
  if (rc == ETIMEDOUT) return thrd_timedout;
  if (rc == EBUSY) return thrd_busy;
  if (rc == ENOMEM) return thrd_nomem;
  return thrd_error;
}

pthread_mutex_t* m(mtx_t* x) { return reinterpret_cast<pthread_mutex_t*>(x); }
pthread_cond_t* c(cnd_t* x) { return reinterpret_cast<pthread_cond_t*>(x); }

// The deadline type of the timed waits, taken from glibc's own declaration.
template <typename F>
struct ThirdArg;
template <typename R, typename A, typename B, typename C>
struct ThirdArg<R (*)(A, B, C)> {
  using type = C;
};
using Deadline = ThirdArg<decltype(&::cnd_timedwait)>::type;

}  // namespace

extern "C" {

int thrd_create(thrd_t* thr, thrd_start_t fn, void* arg) {
  auto s = std::make_unique<Start>(Start{fn, arg});
  int rc = pthread_create(reinterpret_cast<pthread_t*>(thr), nullptr, trampoline, s.get());
  if (rc == 0) (void)s.release();
  return result(rc);
}

int thrd_join(thrd_t thr, int* res) {
  void* ret = nullptr;
  int rc = pthread_join(static_cast<pthread_t>(thr), &ret);
  if (rc == 0 && res) *res = static_cast<int>(reinterpret_cast<intptr_t>(ret));
  return result(rc);
}

int thrd_detach(thrd_t thr) { return result(pthread_detach(static_cast<pthread_t>(thr))); }

int mtx_init(mtx_t* x, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (type & mtx_recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(m(x), &attr);
  pthread_mutexattr_destroy(&attr);
  return result(rc);
}
int mtx_lock(mtx_t* x) { return result(pthread_mutex_lock(m(x))); }
int mtx_trylock(mtx_t* x) { return result(pthread_mutex_trylock(m(x))); }
int mtx_timedlock(mtx_t* x, Deadline ts) { return result(pthread_mutex_timedlock(m(x), ts)); }
int mtx_unlock(mtx_t* x) { return result(pthread_mutex_unlock(m(x))); }
void mtx_destroy(mtx_t* x) { pthread_mutex_destroy(m(x)); }

int cnd_init(cnd_t* x) { return result(pthread_cond_init(c(x), nullptr)); }
int cnd_signal(cnd_t* x) { return result(pthread_cond_signal(c(x))); }
int cnd_broadcast(cnd_t* x) { return result(pthread_cond_broadcast(c(x))); }
int cnd_wait(cnd_t* x, mtx_t* mx) { return result(pthread_cond_wait(c(x), m(mx))); }
int cnd_timedwait(cnd_t* x, mtx_t* mx, Deadline ts) { return result(pthread_cond_timedwait(c(x), m(mx), ts)); }
void cnd_destroy(cnd_t* x) { pthread_cond_destroy(c(x)); }

// librdkafka's reference counts are atomics of an uninstrumented library: a
// buffer freed by its broker thread after our thread read it looks like a
// race. Reports from calls made inside librdkafka are not ours to judge.
// That includes its mutexes, which reach the interceptors through the
// functions above (so the caller TSan sees is this file, not the library):
// an object whose mutex one thread initialises and hands to another through
// the library's own atomics looks like a race on the mutex itself. Only
// librdkafka calls these C11 functions here.
const char* __tsan_default_suppressions() {
  return "called_from_lib:librdkafka.so.1\n"
         "race:internal/producer/kafka/tsan_c11_threads.cpp\n";
}

}  // extern "C"
