#include "os/thread.h"

#include "base/log.h"

namespace tovra {

// Never destroyed: threads that outlive main may still hold errors that wrap it.
constinit const Error::constant errNoThread("no thread could be started");

namespace detail {

namespace {

// An exception escaping the body ends the thread, not the program: it is logged. Bodies that
// owe someone an answer catch their own first.
void* runThreadBody(void* arg) noexcept {
  std::unique_ptr<threadBody> body(static_cast<threadBody*>(arg));
  try {
    body->run();
  } catch (...) {
    logCaught("a thread ended with an error it did not handle");
  }
  return nullptr;
}

}  // namespace

Error startThread(std::unique_ptr<threadBody> body, pthread_t* handle) {
  pthread_attr_t attr;
  auto failed = [](int rc) { return Error::withCause(errNoThread, Error::sys(rc, "start a thread").text()); };
  if (int rc = pthread_attr_init(&attr)) return failed(rc);
  int rc = pthread_attr_setstacksize(&attr, threadStackSize);
  if (rc == 0 && !handle) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, runThreadBody, body.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return failed(rc);
  body.release();  // the thread owns it now
  if (handle) *handle = thread;
  return {};
}

}  // namespace detail

void nameThisThread(const char* name) noexcept {
#ifdef __APPLE__
  (void)pthread_setname_np(name);
#else
  (void)pthread_setname_np(pthread_self(), name);
#endif
}

joinableThread& joinableThread::operator=(joinableThread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

void joinableThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(handle_, nullptr);
}

}  // namespace tovra
