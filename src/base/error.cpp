#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace tovra {

struct Error::Impl {
  std::string text;
  Error cause;
  int err = 0;
  std::optional<rpcError> payload;
};

Error::Error(std::string text) : impl_(std::make_shared<Impl>(Impl{std::move(text), {}, 0, {}})) {}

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
  static const std::string none = "<nil>";
  return impl_ ? impl_->text : none;
}

bool Error::is(const Error& target) const {
  if (!target.impl_) return !impl_;
  for (const Impl* p = impl_.get(); p; p = p->cause.impl_.get()) {
    if (p == target.impl_.get()) return true;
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
