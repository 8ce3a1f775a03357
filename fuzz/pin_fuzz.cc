// Certificate pins as operators and clients write them ("sha256:<hex>"),
// one by one and as comma-separated lists. An accepted pin is exactly the
// trimmed text modulo hex letter case.
#include "fuzz/fuzz.h"
#include "pkg/base/strings.h"
#include "pkg/tlsid/tlsid.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view text = fuzz::AsText(data, size);
  auto pin = tlsid::ParsePin(text);
  if (pin) {
    std::string want = ToLower(TrimSpace(text));
    std::string got = "sha256:" + HexEncode(std::string_view(reinterpret_cast<const char*>(pin->bytes.data()), 32));
    fuzz::Check(got == want, "pin text does not round-trip", text);
  }
  for (const auto& p : tlsid::SplitPins({std::string(text), "sha256:" + std::string(64, '0')})) {
    fuzz::Check(!p.empty(), "empty pin in a split list", text);
    (void)tlsid::ParsePin(p);
  }
  (void)tlsid::PinFromDER(text);
  return 0;
}
