/*
 * Turns a notifier event into a versioned JSON object tagged with the sending instance, and back
 * again. Accept drops payloads that fail to decode and those this instance sent itself. Backoff
 * yields doubling delays up to a cap.
 */
#include "pkg/server/fanout/codec.h"

#include <fmt/format.h>

#include "pkg/json/json.h"

namespace korvel::fanout {

Result<std::string> Encode(std::string_view instance, const notifier::Event& e) {
  json::Record r;
  r["v"] = 1;
  r["i"] = std::string(instance);
  r["t"] = e.Type;
  r["p"] = e.Payload;
  // dump, not json::Encode: the text must come back byte for byte, and HTML
  // escaping or replacement characters would change it.
  std::string text;
  // The strict handler throws on text that is not valid UTF-8, which becomes an error here.
  try {
    text = r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception&) {
    return Fail(Error(fmt::format("fanout: event {} carries text that is not UTF-8", e.Type)));
  }
  // The limit is checked on the encoded text, so escapes count toward it.
  if (text.size() > kMaxPayload)
    return Fail(Error(fmt::format("fanout: event {} is {} bytes encoded, over the {}-byte limit of a notification",
                                  e.Type, text.size(), kMaxPayload)));
  return text;
}

Result<Notification> Decode(std::string_view payload) {
  // Parsing allows twice the limit, leaving room for payloads that were escaped differently.
  auto parsed = json::Parse(payload, kMaxPayload * 2);
  if (!parsed || !parsed->is_object()) return Fail(Error("fanout: payload is not a JSON object"));
  const auto& m = *parsed;
  auto text = [&](const char* key) -> const std::string* {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  auto v = m.find("v");
  if (v == m.end() || !v->is_number_integer() || v->get<int64_t>() != 1)
    return Fail(Error("fanout: payload of an unknown version"));
  const std::string *i = text("i"), *t = text("t"), *p = text("p");
  // Instance and type must be non-empty; an empty payload is allowed.
  if (!i || !t || !p || i->empty() || t->empty()) return Fail(Error("fanout: payload lacks instance, type or payload"));
  return Notification{*i, notifier::Event{*t, *p}};
}

std::optional<notifier::Event> Accept(std::string_view self, std::string_view payload) {
  auto n = Decode(payload);
  if (!n || n->instance == self) return std::nullopt;
  return std::move(n->event);
}

// Example: if next_ starts at 300 ms with a 1000 ms cap, the calls return 300, 600, 1000, 1000.
std::chrono::milliseconds Backoff::Next() {
  auto out = next_;
  next_ = std::min(next_ * 2, max_);
  // Clamps again in case the first delay already exceeded the cap.
  return std::min(out, max_);
}

}  // namespace korvel::fanout
