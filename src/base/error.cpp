#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>

namespace tovra {

struct Error::Impl {
  std::string text;
  Error cause;
  int err = 0;
  std::optional<rpcError> payload;
};

// Nothing to run at the process's exit, so nothing that a thread still running could find gone.
static_assert(std::is_trivially_destructible_v<Error::constant>);

const Error::constant errOutOfMemory("out of memory");

namespace {
// Taken once for each fixed error whose text is asked for, the first time.
std::mutex constantTextMu;
}  // namespace

const std::string& Error::constant::text() const {
  if (const std::string* t = text_.load(std::memory_order_acquire)) return *t;
  std::lock_guard lock(constantTextMu);
  if (const std::string* t = text_.load(std::memory_order_relaxed)) return *t;
  // In the constant's own room: a short text (as "out of memory" is) allocates nothing.
  const std::string* t;
  try {
    t = new (room_) std::string(words_);
  } catch (const std::bad_alloc&) {
    // Asking for a text must not throw: what stopped it is told instead ("out of memory" is
    // short enough to sit in its string's own room, so it cannot fail), and the next time asked
    // the text is tried again.
    return errOutOfMemory.text();
  }
  text_.store(t, std::memory_order_release);
  return *t;
}

Error caughtError() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return errOutOfMemory;
  } catch (const std::exception& e) {
    try {
      return Error(e.what());
    } catch (const std::bad_alloc&) {
      return errOutOfMemory;
    }
  } catch (...) {
    // Not hidden: the caller hands it on as an error like any other.
    try {
      return Error("an exception that is not a std::exception");
    } catch (const std::bad_alloc&) {
      return errOutOfMemory;
    }
  }
}

Error::Error(std::string text) : impl_(std::make_shared<Impl>(Impl{std::move(text), {}, 0, {}})) {}

Error Error::fixed(std::string text) {
  const std::string* kept = new std::string(std::move(text));
  auto* c = new constant(*kept);
  c->text_.store(kept, std::memory_order_release);
  return Error(*c);
}

Error Error::wrap(const Error& cause, std::string_view words) {
  std::string text(words);
  text += ": ";
  text += cause.text();
  return withCause(cause, std::move(text));
}

Error Error::withCause(const Error& cause, std::string text) {
  return Error(std::make_shared<Impl>(Impl{std::move(text), cause, 0, {}}));
}

Error Error::rpc(rpcError payload) {
  std::string text = payload.Message;
  return Error(std::make_shared<Impl>(Impl{std::move(text), {}, 0, std::move(payload)}));
}

Error Error::sys(int err, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(err);
  return Error(std::make_shared<Impl>(Impl{std::move(text), {}, err, {}}));
}

const std::string& Error::text() const {
  static const std::string& none = *new std::string("<nil>");
  if (fixed_) return fixed_->text();
  return impl_ ? impl_->text : none;
}

bool Error::is(const Error& target) const {
  if (!target) return !*this;
  // A fixed error wraps nothing, and a chain's links other than its first are made by wrapping.
  for (const Error* e = this; e; e = e->cause()) {
    if (target.fixed_ ? e->fixed_ == target.fixed_ : e->impl_ == target.impl_) return true;
  }
  return false;
}

int Error::sysErrno() const {
  for (const Impl* p = impl_.get(); p; p = p->cause.impl_.get()) {
    if (p->err) return p->err;
  }
  return 0;
}

bool Error::notExist() const { return sysErrno() == ENOENT; }

const rpcError* Error::rpc() const {
  for (const Impl* p = impl_.get(); p; p = p->cause.impl_.get()) {
    if (p->payload) return &*p->payload;
  }
  return nullptr;
}

const Error* Error::cause() const { return impl_ && impl_->cause ? &impl_->cause : nullptr; }

}  // namespace tovra
