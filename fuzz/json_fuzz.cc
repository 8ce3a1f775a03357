// Request bodies through the JSON reader: parse under a small cap, then read
// every field type the handlers ask for.
#include <vector>

#include "fuzz/fuzz.h"
#include "pkg/json/json.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  // A cap below the input size must refuse, not truncate.
  (void)json::Parse(text, size / 2);
  auto v = json::Parse(text);
  if (!v) return 0;
  json::Reader r(*v, "request");
  if (!r.IsObject()) return 0;
  for (const char* key : {"name", "Name", "user", "expiration", "tags", "reusable", "ephemeral", "count", "id", ""}) {
    std::string s;
    bool b = false;
    int64_t i64 = 0;
    int32_t i32 = 0;
    std::vector<std::string> list;
    Time t;
    (void)r.Get(key, s);
    (void)r.Get(key, b);
    (void)r.Get(key, i64);
    (void)r.Get(key, i32);
    (void)r.Get(key, list);
    (void)r.Get(key, t);
    (void)r.Has(key);
  }
  return 0;
}
