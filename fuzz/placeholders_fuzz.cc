// SQL text through the "?" to "$n" rewriting that PostgreSQL needs. Text
// without a "?" must come out unchanged, and the rewriting never loses text.
#include "fuzz/fuzz.h"
#include "pkg/db/db.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  std::string_view sql = fuzz::AsText(data, size);
  std::string out = db::ToDollarPlaceholders(sql);
  if (sql.find('?') == std::string_view::npos) fuzz::Check(out == sql, "text without placeholders changed", sql);
  fuzz::Check(out.size() >= sql.size(), "rewriting lost text", sql);
  return 0;
}
