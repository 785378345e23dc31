/*
 * Builds errors as shared immutable nodes linked by cause, and walks that chain to answer Is().
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message, ErrorKind kind)
    : node_(std::make_shared<Node>(Node{std::move(message), kind, nullptr, nullptr})) {}

Error Error::Canceled() { return Error("context canceled", ErrorKind::kCanceled); }

Error Error::DeadlineExceeded() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->kind == kind) return true;
  }
  return false;
}

bool Error::Is(const Error& sentinel) const {
  // Compares node addresses: copies of an error match, while a separate error with the same text
  // does not.
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == sentinel.node_) return true;
  }
  return false;
}

Error Error::Wrapped(std::string context, const Error& cause, ErrorKind kind) {
  return WithCause(context + ": " + cause.Message(), cause, kind);
}

Error Error::WithCause(std::string text, const Error& cause, ErrorKind kind) {
  Error e(std::move(text), kind);
  // A node is const once held by an Error, so the cause is set on a fresh copy before that copy is
  // published.
  auto node = std::make_shared<Node>(*e.node_);
  node->cause = std::make_shared<Error>(cause);
  e.node_ = std::move(node);
  return e;
}

}  // namespace base
