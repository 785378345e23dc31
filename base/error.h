// Errors as values. An Error is a message, an optional kind that callers test with Is(), an optional
// typed payload reached with As<T>(), and an optional cause. Wrap() yields "context: cause".
// Errors are immutable and cheap to copy; any thread may use them.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace base {

// Kinds that callers branch on. Most errors have kind kNone and are only shown.
enum class ErrorKind {
  kNone,
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kNotFound,
  kAlreadyExists,
  kInvalidArgument,
  kClosed,            // a channel or connection that was closed
  kTimeout,
  kApi,               // a peer answered with an error status; payload carries details
  kPaused,            // a turn that waits for its caller
  kUnavailable,       // something this machine lacks (a library); trying again does not help
  kExhausted,         // the process or system ran out of descriptors or memory (EMFILE, ENFILE, ENOMEM)
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone);

  static Error Canceled();
  static Error DeadlineExceeded();
  static Error NotFound(std::string message) { return Error(std::move(message), ErrorKind::kNotFound); }
  static Error Closed(std::string message) { return Error(std::move(message), ErrorKind::kClosed); }

  // The whole text, causes included ("read a.txt: open: no such file").
  const std::string& Message() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }
  ErrorKind Kind() const { return node_->kind; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any cause has the kind.
  bool Is(ErrorKind kind) const;
  // True when this error or any cause is the very error `sentinel` (identity, not text).
  bool Is(const Error& sentinel) const;

  // Attaches a typed payload (an API status, an RPC error, a paused turn, ...).
  template <typename T>
  Error WithPayload(T payload) const {
    Error copy = *this;
    auto node = std::make_shared<Node>(*node_);
    node->payload = std::make_shared<std::any>(std::move(payload));
    copy.node_ = std::move(node);
    return copy;
  }
  // The first payload of type T along the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->node_->payload) {
        if (const T* p = std::any_cast<T>(e->node_->payload.get())) return p;
      }
    }
    return nullptr;
  }

  // Builds "context: cause" keeping `cause` reachable. The kind stays kNone unless given.
  static Error Wrapped(std::string context, const Error& cause, ErrorKind kind = ErrorKind::kNone);
  // An error with exactly this text whose cause is `cause` (for texts like "%w: detail").
  static Error WithCause(std::string text, const Error& cause, ErrorKind kind = ErrorKind::kNone);

 private:
  struct Node {
    std::string text;
    ErrorKind kind = ErrorKind::kNone;
    std::shared_ptr<std::any> payload;
    std::shared_ptr<Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// A value or the error that kept it from being made. [[nodiscard]]: a caller that drops one
// without looking compiles with a warning (an error under -Werror); a deliberate drop is
// written `(void)Call();` with the reason beside it where it is not obvious.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // The monadic helpers (map, and_then, ...) of tl::expected return the plain type.
  Result(const Base& other) : Base(other) {}  // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

inline tl::unexpected<Error> Err(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Err("open {}: {}", path, why): a plain formatted error as an unexpected value.
template <typename... Args>
tl::unexpected<Error> Errf(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wrap(err, "read {}", path) -> "read PATH: cause", with err as the cause.
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapped(fmt::format(f, std::forward<Args>(args)...), cause);
}

inline Status Ok() { return {}; }

}  // namespace base

// Returns the error of a Result expression from the enclosing function, else yields nothing.
#define VYX_RETURN_IF_ERROR(expr)                          \
  do {                                                     \
    auto vyx_status_ = (expr);                             \
    if (!vyx_status_) return ::base::Err(vyx_status_.error()); \
  } while (0)

#define VYX_CONCAT_INNER_(a, b) a##b
#define VYX_CONCAT_(a, b) VYX_CONCAT_INNER_(a, b)
// VYX_ASSIGN_OR_RETURN(auto x, Parse(s)); assigns the value or returns the error.
#define VYX_ASSIGN_OR_RETURN(lhs, expr) \
  VYX_ASSIGN_OR_RETURN_IMPL_(VYX_CONCAT_(vyx_result_, __LINE__), lhs, expr)
#define VYX_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)     \
  auto tmp = (expr);                                   \
  if (!tmp) return ::base::Err(std::move(tmp).error()); \
  lhs = std::move(*tmp)
