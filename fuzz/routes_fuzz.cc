// Route texts as a node advertises them and as the database stores them.
// What Validate accepts must survive the stored form unchanged.
#include "fuzz/fuzz.h"
#include "pkg/routes/routes.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  std::string_view text = fuzz::AsText(data, size);
  (void)routes::ParseOne(text);
  (void)routes::parseStoredRoutes(text);
  auto pieces = routes::Parse(text);
  auto valid = routes::Validate(pieces);
  if (!valid) return 0;
  std::string stored = routes::Join(*valid);
  auto back = routes::parseStoredRoutes(stored);
  fuzz::Check(back == *valid, "stored routes read back differently", stored);
  auto strings = routes::Strings(*valid);
  fuzz::Check(strings.has_value() == !valid->empty(), "route list null-ness", stored);
  return 0;
}
