// JSON as the system writes and reads it.
//
// Writing: records are nlohmann::ordered_json (field order), maps are
// nlohmann::json (keys in ascending byte order); Encode writes them compactly
// with "<", ">" and "&" as \u003c \u003e \u0026 so bodies are safe to embed
// in HTML, and invalid UTF-8 as U+FFFD.
//
// Reading: Parse caps the body (1 MiB by default) and Reader matches keys
// without regard to case (an exact match wins), ignores unknown keys, refuses
// wrong JSON types and leaves a field untouched for null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/json/fwd.h"

namespace korvel::json {

// RFC 3339 with fractional seconds as needed; the zero time is year 1.
inline std::string TimeText(Time t, bool local = false) { return FormatRFC3339Nano(t, local); }
// A nullable time: null when absent.
Record NullableTime(const std::optional<Time>& t);

inline constexpr size_t kMaxBody = 1 << 20;

extern const Sentinel ErrTooLarge;  // "json: request body too large"
extern const Sentinel ErrSyntax;    // "json: malformed body"
extern const Sentinel ErrType;      // "json: wrong type"

Result<Map> Parse(std::string_view body, size_t cap = kMaxBody);

class Reader {
 public:
  // `type` names the record in error messages.
  Reader(const Map& value, std::string type);
  bool IsObject() const { return v_.is_object(); }
  Status Get(std::string_view key, std::string& out) const;
  Status Get(std::string_view key, bool& out) const;
  Status Get(std::string_view key, int64_t& out) const;
  Status Get(std::string_view key, int32_t& out) const;
  Status Get(std::string_view key, std::vector<std::string>& out) const;
  Status Get(std::string_view key, Time& out) const;
  // Present and not null?
  bool Has(std::string_view key) const;

 private:
  const Map* Find(std::string_view key) const;
  Error TypeError(std::string_view key, const Map& got, std::string_view want) const;
  const Map& v_;
  std::string type_;
};

}  // namespace korvel::json
