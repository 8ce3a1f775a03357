/*
 * Parses command-line arguments into typed flag values defined beforehand. String, Bool, Int and
 * Uint each register a named entry in flags_ and return a pointer to storage owned by the set,
 * which keeps its default until Parse overwrites it through Set. Parse walks the arguments left to
 * right, stops at the first non-flag or after "--", keeps the remainder for Args, and on an error
 * prints the message followed by the PrintUsage listing. Integer text goes through ParseMagnitude,
 * shared by the signed and unsigned parsers.
 */
#include "pkg/flags/flags.h"

#include <limits>

#include "pkg/base/strings.h"

namespace korvel::flags {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// Defining a name again reuses and overwrites its existing entry.
FlagSet::Flag& FlagSet::Define(const std::string& name, Kind kind, std::string help) {
  Flag& f = flags_[name];
  f.kind = kind;
  f.help = std::move(help);
  return f;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string help) {
  Flag& f = Define(name, Kind::kString, std::move(help));
  // defText holds the default as the usage line prints it; an empty default prints none.
  f.defText = def.empty() ? "" : Quote(def);
  // Each value lives behind its own unique_ptr so the pointer handed out stays valid when the
  // vector grows.
  strings_.push_back(std::make_unique<std::string>(std::move(def)));
  f.s = strings_.back().get();
  return f.s;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string help) {
  Flag& f = Define(name, Kind::kBool, std::move(help));
  f.defText = def ? "true" : "";
  bools_.push_back(std::make_unique<bool>(def));
  f.b = bools_.back().get();
  return f.b;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string help) {
  Flag& f = Define(name, Kind::kInt, std::move(help));
  f.defText = def ? std::to_string(def) : "";
  ints_.push_back(std::make_unique<int64_t>(def));
  f.i = ints_.back().get();
  return f.i;
}

uint64_t* FlagSet::Uint(const std::string& name, uint64_t def, std::string help) {
  Flag& f = Define(name, Kind::kUint, std::move(help));
  f.defText = def ? std::to_string(def) : "";
  uints_.push_back(std::make_unique<uint64_t>(def));
  f.u = uints_.back().get();
  return f.u;
}

bool FlagSet::IsSet(const std::string& name) const { return set_.count(name) > 0; }

namespace {

// "0x", "0o" and "0b" select base 16, 8 and 2, and a bare leading zero selects octal, so "010" is
// 8 while "0" alone stays decimal 0.
bool ParseMagnitude(std::string s, uint64_t& out) {
  if (s.empty()) return false;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    base = 16, s = s.substr(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O'))
    base = 8, s = s.substr(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B'))
    base = 2, s = s.substr(2);
  else if (s.size() > 1 && s[0] == '0')
    base = 8, s = s.substr(1);
  bool underscores = base != 10 || s.find('_') != std::string::npos;
  (void)underscores;
  uint64_t v = 0;
  bool any = false;
  // prev starts as '_' so a leading underscore is refused; an underscore must sit between digits,
  // so "1_000" gives 1000 but "1__0" and "10_" fail.
  char prev = '_';
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') return false;
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    // (max - d) / base is the largest v that can take one more digit without wrapping; for base 10
    // and d 5, any v above 1844674407370955161 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    any = true;
    prev = c;
  }
  if (!any || prev == '_') return false;
  out = v;
  return true;
}

}  // namespace

bool ParseUintText(const std::string& s, uint64_t& out) {
  // Any sign is refused, so "-1" and "+1" both fail.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) return false;
  return ParseMagnitude(s, out);
}

bool ParseIntText(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = s[0] == '-';
  std::string body = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  uint64_t mag;
  if (!ParseMagnitude(body, mag)) return false;
  if (neg) {
    // A negative magnitude may reach 2^63, one past the int64 maximum; exactly 2^63 maps to the
    // int64 minimum, since negating it as an int64 would overflow.
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = mag == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                                : -static_cast<int64_t>(mag);
  } else {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

bool ParseBoolText(const std::string& s, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (s == t) return out = true, true;
  for (const char* f : kFalse)
    if (s == f) return out = false, true;
  return false;
}

bool FlagSet::Set(const std::string& name, Flag& f, const std::string& value, std::string& err) {
  switch (f.kind) {
    case Kind::kString:
      *f.s = value;
      break;
    case Kind::kBool: {
      bool v;
      if (!ParseBoolText(value, v)) {
        err = "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
        return false;
      }
      *f.b = v;
      break;
    }
    case Kind::kInt: {
      int64_t v;
      if (!ParseIntText(value, v)) {
        err = "invalid value " + Quote(value) + " for flag -" + name + ": not a whole number";
        return false;
      }
      *f.i = v;
      break;
    }
    case Kind::kUint: {
      uint64_t v;
      if (!ParseUintText(value, v)) {
        err = "invalid value " + Quote(value) + " for flag -" + name + ": not a non-negative whole number";
        return false;
      }
      *f.u = v;
      break;
    }
  }
  // The name is recorded only after a successful store, so IsSet stays false for a rejected value.
  set_[name] = true;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::FILE* err) {
  error_.clear();
  rest_.clear();
  size_t i = 0;
  auto fail = [&](std::string msg) {
    error_ = std::move(msg);
    std::fprintf(err, "%s\n", error_.c_str());
    PrintUsage(err);
    return Outcome::kError;
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any word not starting with '-' ends the flags and goes into the remainder with
    // everything after it.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string body = a.substr(dashes);
    // A third dash or an empty name such as "--=x" is a syntax error.
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and --help print the listing only when no flag of that name is defined.
      if (name == "h" || name == "help") {
        PrintUsage(err);
        error_ = "help requested";
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // Boolean flags never consume the next argument: "--http-plain false" sets true and leaves
    // "false" as the first remaining argument.
    if (f.kind == Kind::kBool) {
      std::string e;
      if (!Set(name, f, hasValue ? value : "true", e)) return fail(e);
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken even when it starts with a dash, so "--register-burst -3"
      // works.
      value = args[++i];
    }
    std::string e;
    if (!Set(name, f, value, e)) return fail(e);
  }
  for (; i < args.size(); ++i) rest_.push_back(args[i]);
  return Outcome::kOk;
}

void FlagSet::PrintUsage(std::FILE* out) const {
  std::fprintf(out, "Usage of %s:\n", name_.c_str());
  // flags_ is a std::map, so the listing is sorted by name; every flag prints with two dashes.
  for (const auto& [name, f] : flags_) {
    const char* type = "";
    switch (f.kind) {
      case Kind::kString:
        type = " string";
        break;
      case Kind::kBool:
        type = "";
        break;
      case Kind::kInt:
        type = " int";
        break;
      case Kind::kUint:
        type = " uint";
        break;
    }
    std::fprintf(out, "  --%s%s\n    \t%s", name.c_str(), type, f.help.c_str());
    if (!f.defText.empty()) std::fprintf(out, " (default %s)", f.defText.c_str());
    std::fprintf(out, "\n");
  }
}

}  // namespace korvel::flags
