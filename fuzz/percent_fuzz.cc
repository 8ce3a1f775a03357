// Percent-unescaping of paths and query strings: strict decoding agrees with
// lenient decoding wherever it succeeds, the router's decoder is the lenient
// one, and query lookups never fail on any query text. The input is
// "query NUL key" (no NUL: the key "q").
#include "fuzz/fuzz.h"
#include "pkg/base/strings.h"
#include "pkg/server/api/mux.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  std::string_view text = fuzz::AsText(data, size);
  for (bool plus : {false, true}) {
    auto lenient = PercentDecode(text, plus, false);
    fuzz::Check(lenient.has_value(), "lenient decoding failed", text);
    fuzz::Check(lenient->size() <= text.size(), "decoding grew the text", text);
    auto strict = PercentDecode(text, plus, true);
    if (strict) fuzz::Check(*strict == *lenient, "strict and lenient decoding differ", text);
    fuzz::Check(api::PercentDecode(text, plus) == *lenient, "router decoding differs", text);
  }
  std::string query(text), key = "q";
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    query = text.substr(0, nul);
    key = text.substr(nul + 1);
  }
  (void)api::QueryValue(query, key);
  return 0;
}
