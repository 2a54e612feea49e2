#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

namespace tovra {

struct Error::Impl {
  std::string text;
  Error cause;
  int err = 0;
  std::optional<rpcError> payload;
};

const Error& errOutOfMemory = *new Error(fixedError("out of memory"));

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
  Error e;
  e.fixed_ = new Impl{std::move(text), {}, 0, {}};
  return e;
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
  const Impl* p = get();
  return p ? p->text : none;
}

bool Error::is(const Error& target) const {
  const Impl* want = target.get();
  if (!want) return !get();
  for (const Impl* p = get(); p; p = p->cause.get()) {
    if (p == want) return true;
  }
  return false;
}

int Error::sysErrno() const {
  for (const Impl* p = get(); p; p = p->cause.get()) {
    if (p->err) return p->err;
  }
  return 0;
}

bool Error::notExist() const { return sysErrno() == ENOENT; }

const rpcError* Error::rpc() const {
  for (const Impl* p = get(); p; p = p->cause.get()) {
    if (p->payload) return &*p->payload;
  }
  return nullptr;
}

const Error* Error::cause() const {
  const Impl* p = get();
  return p && p->cause ? &p->cause : nullptr;
}

}  // namespace tovra
