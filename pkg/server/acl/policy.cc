// Reading the policy document: comment removal and decoding.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/base/strings.h"
#include "pkg/json/json.h"
#include "pkg/server/acl/acl.h"

namespace korvel::acl {

namespace {

// Lines are split on '\n' before this runs, so a '\r' left by a CRLF break counts as blank.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Also true for an empty line, so two comment lines in a row collapse to one empty line.
bool IsBlankLine(std::string_view line) {
  for (char c : line)
    if (!IsBlank(c)) return false;
  return true;
}

}  // namespace

// A line that starts with "//" after any blanks becomes empty and drops the blank lines kept above
// it. Other lines are cut at a "//" that comes after their last double quote, and the kept lines
// are joined again with '\n'. Example: "{\n\n  \n// x\n}" keeps "{", "" and "  ", then the comment
// line pops both blanks and adds "", giving "{\n\n}".
std::string StripComments(std::string_view text) {
  // Kept lines, as views into `text`; joined with "\n" at the end.
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    // With no further '\n' the line runs to the end of the text; text ending in '\n' yields a
    // final empty line, so the join restores that break.
    const bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : nl - start);
    size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (line.substr(first, 2) == "//") {
      // A comment line goes whole, with the blank lines just above it; the
      // line break that ends it stays.
      while (!kept.empty() && IsBlankLine(kept.back())) kept.pop_back();
      // The empty view keeps the comment line's break: "{}\n// end" gives "{}\n", and "// nothing"
      // alone gives "".
      kept.push_back({});
    } else {
      // A trailing // is a comment only when no double quote follows it on
      // its line, so a URL inside a quoted value stays.
      size_t quote = line.rfind('"');
      size_t from = quote == std::string_view::npos ? 0 : quote + 1;
      size_t slashes = line.find("//", from);
      kept.push_back(slashes == std::string_view::npos ? line : line.substr(0, slashes));
    }
    if (last) break;
    start = nl + 1;
  }
  std::string out;
  // Kept lines are prefixes of input lines, with no more separators than input breaks, so the
  // output never outgrows this reservation.
  out.reserve(text.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  return out;
}

namespace {

using json::Map;

// Receives parse events only to learn where and why a document fails to
// decode; the tree itself comes from json::Parse.
struct SyntaxProbe : nlohmann::json_sax<Map> {
  std::string message;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false stops the pass at the first error; message stays empty if none occurs.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    message = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, ..." -> the part after the tag.
    if (!message.empty() && message[0] == '[') {
      size_t close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    return false;
  }
};

// All numeric types report "number"; unlisted types, null included, report "null".
const char* KindName(const Map& v) {
  switch (v.type()) {
    case Map::value_t::boolean:
      return "bool";
    case Map::value_t::number_integer:
    case Map::value_t::number_unsigned:
    case Map::value_t::number_float:
      return "number";
    case Map::value_t::string:
      return "string";
    case Map::value_t::array:
      return "array";
    case Map::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Tagged with json::ErrType; {"acls": {}} gives "json: cannot unmarshal object into Policy.acls of
// type []ACLEntry".
Error TypeError(std::string_view where, const Map& got, std::string_view want) {
  return Error::Tagged(json::ErrType,
                       fmt::format("json: cannot unmarshal {} into {} of type {}", KindName(got), where, want));
}

// The field's value by key: an exact match first, then any key equal without
// regard to letter case. Null and absent are both "nothing".
const Map* Field(const Map& obj, std::string_view key) {
  // An exact key wins over case variants even when it holds null, which then counts as absent.
  auto it = obj.find(key);
  if (it != obj.end()) return it->is_null() ? nullptr : &*it;
  const std::string lower = ToLower(key);
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (i.key().size() == key.size() && ToLower(i.key()) == lower) return i->is_null() ? nullptr : &*i;
  }
  return nullptr;
}

// Null returns success and leaves out untouched. A non-string element fails with its own kind, so
// [80] gives "number into ACLEntry.dst of type string".
Status DecodeStrings(const Map& v, std::string_view where, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(TypeError(where, v, "[]string"));
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return Fail(TypeError(where, e, "string"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

// Absent or null leaves out unchanged. Keys keep their case, and a null list becomes an empty
// vector.
Status DecodeStringListMap(const Map* v, std::string_view where, StringListMap& out) {
  if (v == nullptr) return {};
  if (!v->is_object()) return Fail(TypeError(where, *v, "map[string][]string"));
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::vector<std::string> list;
    if (auto st = DecodeStrings(it.value(), where, list); !st) return st;
    out[it.key()] = std::move(list);
  }
  return {};
}

// A null entry or an absent field leaves the defaults, so a null acls element decodes to
// ACLEntry{}.
Status DecodeEntry(const Map& v, ACLEntry& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(TypeError("Policy.acls", v, "ACLEntry"));
  if (const Map* a = Field(v, "action")) {
    if (!a->is_string()) return Fail(TypeError("ACLEntry.action", *a, "string"));
    out.Action = a->get<std::string>();
  }
  if (const Map* s = Field(v, "src")) {
    if (auto st = DecodeStrings(*s, "ACLEntry.src", out.Src); !st) return st;
  }
  if (const Map* d = Field(v, "dst")) {
    if (auto st = DecodeStrings(*d, "ACLEntry.dst", out.Dst); !st) return st;
  }
  return {};
}

// Only five named fields are read, in this order, and the first failure is returned. Other keys
// are ignored, and a top-level null gives an empty Policy.
Result<Policy> Decode(const Map& doc) {
  Policy p;
  if (doc.is_null()) return p;
  if (!doc.is_object()) return Fail(TypeError("policy", doc, "Policy"));
  if (auto st = DecodeStringListMap(Field(doc, "groups"), "Policy.groups", p.Groups); !st) return Fail(st.error());
  if (const Map* h = Field(doc, "hosts")) {
    if (!h->is_object()) return Fail(TypeError("Policy.hosts", *h, "map[string]string"));
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (it->is_null()) {
        // A null value still records the name, mapped to an empty string.
        p.Hosts[it.key()];
        continue;
      }
      if (!it->is_string()) return Fail(TypeError("Policy.hosts", *it, "string"));
      p.Hosts[it.key()] = it->get<std::string>();
    }
  }
  if (const Map* a = Field(doc, "acls")) {
    if (!a->is_array()) return Fail(TypeError("Policy.acls", *a, "[]ACLEntry"));
    // Sizing first lets each entry decode in place, so null elements keep their default slots.
    p.ACLs.resize(a->size());
    for (size_t i = 0; i < a->size(); ++i) {
      if (auto st = DecodeEntry((*a)[i], p.ACLs[i]); !st) return Fail(st.error());
    }
  }
  if (auto st = DecodeStringListMap(Field(doc, "tagOwners"), "Policy.tagOwners", p.TagOwners); !st)
    return Fail(st.error());
  if (const Map* d = Field(doc, "disableRelay")) {
    if (!d->is_boolean()) return Fail(TypeError("Policy.disableRelay", *d, "bool"));
    p.DisableRelay = d->get<bool>();
  }
  return p;
}

}  // namespace

namespace {

// Empty lists become null rather than []; null decodes back to an empty list, so round trips still
// compare equal.
json::Record StringList(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  json::Record out = json::Record::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

json::Record StringListMapJSON(const StringListMap& m) {
  if (m.empty()) return nullptr;
  json::Record out = json::Record::object();
  for (const auto& [k, v] : m) out[k] = StringList(v);
  return out;
}

}  // namespace

// Keys go in a fixed order, empty containers as null, and disableRelay only when true: Policy{}
// encodes as {"groups":null,"hosts":null,"acls":null,"tagOwners":null}.
std::string EncodePolicy(const Policy& policy) {
  json::Record doc = json::Record::object();
  doc["groups"] = StringListMapJSON(policy.Groups);
  if (policy.Hosts.empty()) {
    doc["hosts"] = nullptr;
  } else {
    json::Record hosts = json::Record::object();
    for (const auto& [k, v] : policy.Hosts) hosts[k] = v;
    doc["hosts"] = std::move(hosts);
  }
  if (policy.ACLs.empty()) {
    doc["acls"] = nullptr;
  } else {
    json::Record acls = json::Record::array();
    for (const auto& e : policy.ACLs) {
      json::Record entry = json::Record::object();
      entry["action"] = e.Action;
      entry["src"] = StringList(e.Src);
      entry["dst"] = StringList(e.Dst);
      acls.push_back(std::move(entry));
    }
    doc["acls"] = std::move(acls);
  }
  doc["tagOwners"] = StringListMapJSON(policy.TagOwners);
  if (policy.DisableRelay) doc["disableRelay"] = true;
  return json::Encode(doc);
}

Result<Policy> ParsePolicy(std::string_view text) {
  const std::string clean = StripComments(text);
  auto doc = json::Parse(clean);
  if (!doc) {
    Error cause = doc.error();
    // Only syntax errors take this path. The cleaned text is read again event by event to get the
    // parser's position text, and the new error is built on json::ErrSyntax so Is still matches.
    // Positions refer to the cleaned text.
    if (Is(cause, json::ErrSyntax)) {
      SyntaxProbe probe;
      Map::sax_parse(clean, &probe);
      if (!probe.message.empty()) cause = Error::Sentinelf(json::ErrSyntax, probe.message);
    }
    return Fail(Error::Wrap("acl: parse policy", cause));
  }
  auto p = Decode(*doc);
  if (!p) return Fail(Error::Wrap("acl: parse policy", p.error()));
  return p;
}

}  // namespace korvel::acl
