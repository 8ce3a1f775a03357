// Base64 and hex as keys and tokens arrive: each strict decoder must accept
// only the canonical encoding of what it returns.
#include "fuzz/fuzz.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/keys.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  std::string_view text = fuzz::AsText(data, size);
  if (auto d = Base64Decode(text))
    fuzz::Check(Base64Encode(*d) == text, "Base64Decode accepted a non-canonical text", text);
  if (auto d = Base64URLDecodeRaw(text))
    fuzz::Check(Base64URLEncodeRaw(*d) == text, "Base64URLDecodeRaw accepted a non-canonical text", text);
  // The key decoder is lenient the way keys arrive (line breaks skipped,
  // padding bits not checked), but agrees with the strict one wherever that
  // one accepts, and never returns more than the text can hold.
  auto lenient = crypto::DecodeStdBase64(text);
  if (auto d = Base64Decode(text))
    fuzz::Check(lenient.has_value() && *lenient == *d, "key decoder differs from the strict one", text);
  if (lenient) fuzz::Check(lenient->size() <= text.size() / 4 * 3, "key decoder made bytes up", text);
  if (auto k = crypto::ParseBase64Key(text)) fuzz::Check(lenient && *lenient == crypto::AsBytes(*k), "key bytes", text);
  if (auto d = HexDecode(text)) fuzz::Check(HexEncode(*d) == ToLower(text), "HexDecode accepted a foreign text", text);
  // Encoding any bytes decodes back to them.
  fuzz::Check(Base64Decode(Base64Encode(text)) == std::string(text), "Base64 round trip", text);
  fuzz::Check(Base64URLDecodeRaw(Base64URLEncodeRaw(text)) == std::string(text), "Base64URL round trip", text);
  return 0;
}
