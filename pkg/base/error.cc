/*
 * Builds Error values, each holding a shared, immutable Impl with the message, an optional
 * sentinel address and an optional cause; the default Error has no Impl and means success. The
 * wrapping constructors store a copy of a failed cause, and Is follows those links one by one to
 * find a sentinel.
 */
#include "pkg/base/error.h"

namespace korvel {

namespace {
// Returned by message() for a success value, so a reference can always be given.
const std::string kEmpty;
}

Error::Error(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl_ = std::move(impl);
}

Error::Error(const Sentinel& s) {
  auto impl = std::make_shared<Impl>();
  impl->message = s.text;
  impl->sentinel = &s;
  impl_ = std::move(impl);
}

Error Error::Wrap(std::string context, const Error& cause) {
  // A successful cause adds nothing: the result is a plain error whose whole message is the
  // context, with no chain.
  if (cause.ok()) return Error(std::move(context));
  return WithCause(context + ": " + cause.message(), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e;
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  if (!cause.ok()) impl->cause = std::make_shared<const Error>(cause);
  e.impl_ = std::move(impl);
  return e;
}

Error Error::Sentinelf(const Sentinel& s, std::string_view detail) {
  return Tagged(s, std::string(s.text) + ": " + std::string(detail));
}

Error Error::Tagged(const Sentinel& s, std::string message) { return Tagged(s, std::move(message), Error()); }

Error Error::Tagged(const Sentinel& s, std::string message, const Error& cause) {
  Error e;
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->sentinel = &s;
  if (!cause.ok()) impl->cause = std::make_shared<const Error>(cause);
  e.impl_ = std::move(impl);
  return e;
}

const std::string& Error::message() const { return impl_ ? impl_->message : kEmpty; }
const Error* Error::cause() const { return impl_ && impl_->cause ? impl_->cause.get() : nullptr; }
const Sentinel* Error::sentinel() const { return impl_ ? impl_->sentinel : nullptr; }

bool Error::Is(const Sentinel& s) const {
  // Walks from this error down the cause links, comparing sentinel addresses; the walk ends at the
  // first link without a cause.
  for (const Error* e = this; e != nullptr && !e->ok(); e = e->cause()) {
    if (e->sentinel() == &s) return true;
  }
  return false;
}

}  // namespace korvel
