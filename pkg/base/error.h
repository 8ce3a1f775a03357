// Errors are values: a message, an optional wrapped cause and an optional
// sentinel identity. Callers test for a sentinel through any wrapping with
// Is() and map it to a protocol status in one place.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvel {

// A fixed, named error. Identity is the object's address, so two sentinels
// with the same text are still different errors.
struct Sentinel {
  const char* text;
  explicit constexpr Sentinel(const char* t) : text(t) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
};

class Error {
 public:
  Error() = default;  // "no error"
  explicit Error(std::string message);
  // The error *is* the sentinel (message = sentinel text).
  Error(const Sentinel& s);  // NOLINT(google-explicit-constructor)

  // "context: cause", still matching every sentinel the cause matches.
  static Error Wrap(std::string context, const Error& cause);
  // A message that embeds the cause's text but keeps it in the chain
  // (the "%w" form: the caller formats the whole text).
  static Error WithCause(std::string message, const Error& cause);
  // "sentinel text: detail" matching the sentinel.
  static Error Sentinelf(const Sentinel& s, std::string_view detail);
  // A custom message that still matches the sentinel.
  static Error Tagged(const Sentinel& s, std::string message);
  // The same, keeping cause in the chain (matched by Is, not shown).
  static Error Tagged(const Sentinel& s, std::string message, const Error& cause);

  bool ok() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }  // true = failed
  const std::string& message() const;
  const Error* cause() const;
  const Sentinel* sentinel() const;

  bool Is(const Sentinel& s) const;

 private:
  struct Impl {
    std::string message;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Impl> impl_;
};

inline bool Is(const Error& e, const Sentinel& s) { return e.Is(s); }

// A value or an Error. [[nodiscard]]: a failure dropped without a look is
// a fault waiting to be found; discard deliberately with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }

// Error of a Status / Result, or a "no error" value.
template <typename R>
Error ErrorOf(const R& r) {
  return r ? Error() : r.error();
}

}  // namespace korvel
