// Error values: a text, an optional wrapped cause, an identity for the few fixed errors that
// callers compare, an errno for system failures and an optional JSON-RPC error payload.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tovra {

// A JSON-RPC error object; as an error its text is the message alone.
struct rpcError {
  int64_t Code = 0;
  std::string Message;
  std::string Data;  // raw JSON, empty when absent
};

// An error, or none (the default). Cheap to copy; immutable once made.
class Error {
 public:
  class constant;

  Error() = default;
  // The fixed error declared as this constant: compared by identity, as the constant is.
  constexpr Error(const constant& fixed) : fixed_(&fixed) {}

  // A plain error with this text.
  explicit Error(std::string text);
  // An error whose text is `words`, a colon, a blank and the cause's text.
  static Error wrap(const Error& cause, std::string_view words);
  // An error with its own full text that still wraps (and so `is`) the cause.
  static Error withCause(const Error& cause, std::string text);
  // An error carrying a JSON-RPC error object; its text is the object's message.
  static Error rpc(rpcError payload);
  // A system failure: text "op path: strerror" (or "op: strerror" when path is empty).
  static Error sys(int err, std::string_view op, std::string_view path = {});

  // A fixed error made while the program runs (a function's own static): one per process,
  // compared by identity, never freed, so that threads still running while the process exits
  // can copy and compare it safely. One declared for the whole program is an Error::constant.
  static Error fixed(std::string text);

  explicit operator bool() const { return impl_ || fixed_; }
  bool ok() const { return !impl_ && !fixed_; }
  const std::string& text() const;

  // True when this error is `target` or wraps it, compared by identity.
  bool is(const Error& target) const;
  // The errno of the first system failure in the chain, or 0.
  int sysErrno() const;
  bool notExist() const;
  // The JSON-RPC payload found in the chain, or null.
  const rpcError* rpc() const;
  const Error* cause() const;

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  const constant* fixed_ = nullptr;  // set for fixed errors, which are never freed
};

// A fixed error declared for the whole program, at namespace scope:
//     const Error::constant errEOF("EOF");
// It is made as the program is loaded, with no allocation and no code run before main, and
// never destroyed, so that threads still running while the process exits can copy and compare
// it safely. Its text becomes a string where it is first asked for; every copy of it is the same
// error, compared by identity.
class Error::constant {
 public:
  explicit constexpr constant(std::string_view words) : words_(words) {}
  constant(const constant&) = delete;
  constant& operator=(const constant&) = delete;

  const std::string& text() const;

 private:
  friend class Error;
  std::string_view words_;
  mutable std::atomic<const std::string*> text_{nullptr};
  alignas(std::string) mutable unsigned char room_[sizeof(std::string)] = {};
};

// Declares a fixed error compared by identity: one object for the whole process.
inline Error fixedError(std::string text) { return Error::fixed(std::move(text)); }

// What an allocation that failed becomes; fixed, so that making it allocates nothing.
extern const Error::constant errOutOfMemory;  // "out of memory"

// The exception being handled (call it inside a catch block) as an error value: its what(), or
// errOutOfMemory for std::bad_alloc and whenever the text cannot be copied. Never throws.
Error caughtError() noexcept;

}  // namespace tovra
