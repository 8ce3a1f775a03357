// How a change event travels between control-plane instances that share one
// PostgreSQL database, and the pure rules around it: the payload text of a
// notification, which notifications an instance acts on, and how long it
// waits before reconnecting.
//
// Invariants (codec_test.cc):
//  - Decode(Encode(i, e)) gives back i, e.Type and e.Payload exactly, for any
//    bytes in them.
//  - Encode refuses a payload whose text would exceed kMaxPayload: PostgreSQL
//    refuses notifications of 8,000 bytes or more, and a refused notification
//    is an event lost, so the limit is checked before anything is sent.
//  - An instance never acts on its own notifications (Accept).
//  - Backoff grows from `min` by doubling and never exceeds `max`; Reset
//    starts it over.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/server/notifier/notifier.h"

namespace korvel::fanout {

// Under PostgreSQL's 8,000-byte limit with room to spare.
inline constexpr size_t kMaxPayload = 7900;

struct Notification {
  std::string instance;  // the publishing instance's id
  notifier::Event event;
};

[[nodiscard]] Result<std::string> Encode(std::string_view instance, const notifier::Event& e);
[[nodiscard]] Result<Notification> Decode(std::string_view payload);

// The event to republish locally for a received payload, or nothing: the
// instance's own echo, and payloads that do not decode, are ignored.
std::optional<notifier::Event> Accept(std::string_view self, std::string_view payload);

class Backoff {
 public:
  Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max) : min_(min), max_(max), next_(min) {}
  // The wait before the next attempt; doubles the one after.
  std::chrono::milliseconds Next();
  void Reset() { next_ = min_; }

 private:
  std::chrono::milliseconds min_, max_, next_;
};

}  // namespace korvel::fanout
