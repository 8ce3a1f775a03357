// Command lines (NUL-separated arguments) through the flag parser with one
// flag of every kind, and the integer and boolean texts on their own.
#include <cstdio>

#include "fuzz/fuzz.h"
#include "pkg/flags/flags.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static std::FILE* sink = std::fopen("/dev/null", "w");
  auto args = fuzz::SplitNul(fuzz::AsText(data, size));
  flags::FlagSet fs("korvel-fuzz");
  auto* db = fs.String("db", "korvel.db", "database DSN");
  auto* verbose = fs.Bool("verbose", false, "log more");
  auto* port = fs.Int("port", 8080, "listen port");
  auto* limit = fs.Uint("limit", 10, "limit");
  auto outcome = fs.Parse(args, sink);
  if (outcome == flags::FlagSet::Outcome::kOk) {
    (void)*db, (void)*verbose, (void)*port, (void)*limit;
    fuzz::Check(fs.Args().size() <= args.size(), "more positional arguments than arguments");
  }
  for (const auto& a : args) {
    int64_t i = 0;
    uint64_t u = 0;
    bool b = false;
    (void)flags::ParseIntText(a, i);
    (void)flags::ParseUintText(a, u);
    (void)flags::ParseBoolText(a, b);
  }
  return 0;
}
