/*
 * Hands a callable to a detached pthread through a heap copy, whose ownership passes to the new
 * thread only once creation has succeeded.
 */
#include "base/thread.h"

#include <pthread.h>

#include <memory>

namespace tovra {

// Never destroyed: threads that outlive main may still hold errors that wrap it.
const Error& errNoThread = *new Error(fixedError("no thread could be started"));

namespace {
constexpr size_t threadStack = size_t{8} << 20;

void* runThread(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}
}  // namespace

Error startDetachedThread(std::function<void()> fn) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, threadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, runThread, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error::withCause(errNoThread, Error::sys(rc, "start a thread").text());
  // The new thread may already have run and deleted the function by now; release only forgets the
  // pointer, and without it the function would be deleted twice.
  owned.release();
  return {};
}

}  // namespace tovra
