/*
 * Writes JSON values in a fixed compact form and reads request bodies into typed fields. Encode
 * walks a Map or Record recursively through EncodeValue, escaping strings and formatting floats
 * itself. Parse checks the size cap before parsing and reports malformed text as ErrSyntax. Reader
 * holds a reference to a parsed object; each Get finds its key through Find and leaves the out
 * parameter as it was on absent or null, returning an ErrType-tagged error on a wrong type.
 */
#include "pkg/json/json.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "pkg/base/strings.h"

namespace korvel::json {

// Parse fails with the first two, and Reader errors are tagged with ErrType, so callers tell them
// apart with Is.
const Sentinel ErrTooLarge("json: request body too large");
const Sentinel ErrSyntax("json: malformed body");
const Sentinel ErrType("json: wrong type");

namespace {

constexpr char kHex[] = "0123456789abcdef";

void EncodeString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: copy when valid, U+FFFD otherwise; escape U+2028/U+2029.
    size_t n = 0;
    uint32_t cp = 0;
    // Lead bytes pick the sequence length and their payload bits; 0x80 to 0xC1 (continuations and
    // overlong 2-byte leads) and 0xF5 and above leave n at 0, which makes the byte invalid.
    if (c >= 0xC2 && c <= 0xDF)
      n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 4, cp = c & 0x07;
    // A sequence cut off by the end of s is invalid.
    bool valid = n != 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      // cp gathers six bits per continuation byte: C3 B1 gives 0x03<<6 | 0x31 = 0xF1, the code
      // point of ñ.
      cp = cp << 6 | (cc & 0x3F);
    }
    // Rejects overlong 3- and 4-byte forms, code points past U+10FFFF and UTF-16 surrogates; E0 80
    // 80, for one, decodes to 0, below 0x800.
    if (valid &&
        ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)))
      valid = false;
    if (!valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // E2 80 A8 decodes to 0x2028 and is written as an escape instead of being copied.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Non-finite values have no JSON form and become null. Zero and magnitudes in [1e-6, 1e21) use
// fixed notation, the rest scientific; to_chars without a precision gives the shortest round-trip
// form, so 100.0 gives "100" and 1.5 gives "1.5".
void EncodeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, p);
    // e-07 -> e-7, e+21 -> e+21
    auto e = s.find('e');
    // to_chars writes at least two exponent digits; one leading zero is dropped, so "1e-07"
    // becomes "1e-7" while "1e+21" stays.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out += s;
  } else {
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    out.append(buf, p);
  }
}

// Serves both Map and Record: objects are written in their container's order, so a Map's keys come
// out sorted and a Record's in insertion order. Binary and discarded values are written as null.
template <typename J>
void EncodeValue(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      EncodeFloat(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      EncodeString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        EncodeValue(out, e);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        EncodeString(out, it.key());
        out += ':';
        EncodeValue(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

// Names a value's JSON kind for type errors; null and every kind not listed report as "null".
const char* KindName(const Map& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

}  // namespace

std::string Encode(const Map& v) {
  std::string out;
  EncodeValue(out, v);
  return out;
}

std::string Encode(const Record& v) {
  std::string out;
  EncodeValue(out, v);
  return out;
}

// An absent time becomes JSON null, a present one its TimeText string.
Record NullableTime(const std::optional<Time>& t) {
  if (!t) return nullptr;
  return TimeText(*t);
}

// The size is checked first, so an oversize body is refused unparsed: with the 1 MiB default, a
// body of 1 MiB + 2 bytes fails. With exceptions off, malformed text yields a discarded value,
// reported as ErrSyntax.
Result<Map> Parse(std::string_view body, size_t cap) {
  if (body.size() > cap) return Fail(Error::Sentinelf(ErrTooLarge, fmt::format("more than {} bytes", cap)));
  Map v = Map::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Fail(ErrSyntax);
  return v;
}

// Keeps a reference to value, which must outlive the Reader.
Reader::Reader(const Map& value, std::string type) : v_(value), type_(std::move(type)) {}

// An exact key wins; otherwise the first key equal after ToLower, in iteration order. A Map
// iterates sorted by bytes, so with "Label" and "label" both present, a lookup of "LABEL" finds
// "Label".
const Map* Reader::Find(std::string_view key) const {
  if (!v_.is_object()) return nullptr;
  auto it = v_.find(std::string(key));
  if (it != v_.end()) return &*it;
  const std::string lower = ToLower(key);
  for (auto i = v_.begin(); i != v_.end(); ++i) {
    if (ToLower(i.key()) == lower) return &i.value();
  }
  return nullptr;
}

bool Reader::Has(std::string_view key) const {
  const Map* f = Find(key);
  return f != nullptr && !f->is_null();
}

Error Reader::TypeError(std::string_view key, const Map& got, std::string_view want) const {
  return Error::Tagged(
      ErrType, fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", KindName(got), type_, key, want));
}

// Absent and null succeed without touching out, so a caller's default survives; any other JSON
// type is an ErrType error.
Status Reader::Get(std::string_view key, std::string& out) const {
  const Map* f = Find(key);
  if (!f || f->is_null()) return {};
  if (!f->is_string()) return Fail(TypeError(key, *f, "string"));
  out = f->get<std::string>();
  return {};
}

Status Reader::Get(std::string_view key, bool& out) const {
  const Map* f = Find(key);
  if (!f || f->is_null()) return {};
  if (!f->is_boolean()) return Fail(TypeError(key, *f, "bool"));
  out = f->get<bool>();
  return {};
}

Status Reader::Get(std::string_view key, int64_t& out) const {
  const Map* f = Find(key);
  if (!f || f->is_null()) return {};
  if (f->is_number_integer()) {
    out = f->get<int64_t>();
    return {};
  }
  // A float is accepted only if whole and within ±9.2e18, just inside int64's range: 3.0 gives 3,
  // while 3.5 is an error.
  if (f->is_number_float()) {
    double d = f->get<double>();
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return Fail(TypeError(key, *f, "int"));
}

Status Reader::Get(std::string_view key, int32_t& out) const {
  // Seeding v with out means absent or null leave out as it was, and that old value passes the
  // range check unchanged.
  int64_t v = out;
  if (auto st = Get(key, v); !st) return st;
  // Out-of-range values are refused, not truncated: 3000000000 fails as int32.
  if (v < INT32_MIN || v > INT32_MAX) return Fail(TypeError(key, *Find(key), "int32"));
  out = static_cast<int32_t>(v);
  return {};
}

Status Reader::Get(std::string_view key, std::vector<std::string>& out) const {
  const Map* f = Find(key);
  if (!f || f->is_null()) return {};
  if (!f->is_array()) return Fail(TypeError(key, *f, "[]string"));
  // Items collect in a copy, so a non-string element fails with out unchanged; that error names
  // the element's kind against "string".
  std::vector<std::string> items;
  for (const auto& e : *f) {
    if (!e.is_string()) return Fail(TypeError(key, e, "string"));
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Status Reader::Get(std::string_view key, Time& out) const {
  const Map* f = Find(key);
  if (!f || f->is_null()) return {};
  if (!f->is_string()) return Fail(TypeError(key, *f, "time"));
  // A string that is not an RFC 3339 time fails with its quoted value in the message.
  auto t = ParseRFC3339(f->get<std::string>());
  if (!t)
    return Fail(Error::Tagged(ErrType, fmt::format("json: field {}.{}: {} is not an RFC 3339 time", type_, key,
                                                   Quote(f->get<std::string>()))));
  out = *t;
  return {};
}

}  // namespace korvel::json
