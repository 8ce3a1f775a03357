// Command-line flags: one or two leading dashes; "--name=value" or
// "--name value"; booleans as "--name" or "--name=false"; parsing stops at the
// first argument that is not a flag (or after "--"). Errors print the message
// and the usage listing; -h/--help prints the listing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvel::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  std::string* String(const std::string& name, std::string def, std::string help);
  bool* Bool(const std::string& name, bool def, std::string help);
  int64_t* Int(const std::string& name, int64_t def, std::string help);
  uint64_t* Uint(const std::string& name, uint64_t def, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  Outcome Parse(const std::vector<std::string>& args, std::FILE* err = stderr);
  const std::vector<std::string>& Args() const { return rest_; }
  bool IsSet(const std::string& name) const;
  void PrintUsage(std::FILE* out) const;
  // The last parse error ("flag provided but not defined: -x"), for tests.
  const std::string& LastError() const { return error_; }

 private:
  enum class Kind { kString, kBool, kInt, kUint };
  struct Flag {
    Kind kind;
    std::string help;
    std::string defText;
    std::string* s = nullptr;
    bool* b = nullptr;
    int64_t* i = nullptr;
    uint64_t* u = nullptr;
  };
  Flag& Define(const std::string& name, Kind kind, std::string help);
  bool Set(const std::string& name, Flag& f, const std::string& value, std::string& err);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<uint64_t>> uints_;
  std::map<std::string, bool> set_;
  std::vector<std::string> rest_;
  std::string error_;
};

// Go-style integer text: optional sign, 0x/0o/0b prefixes, '_' separators.
bool ParseIntText(const std::string& s, int64_t& out);
bool ParseUintText(const std::string& s, uint64_t& out);
bool ParseBoolText(const std::string& s, bool& out);

}  // namespace korvel::flags
