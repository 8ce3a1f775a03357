// Database DSNs as given by --db or the environment: the driver guess, the
// default identity folder and the password masking of log lines. The input
// is "driver NUL dsn" (no NUL: the whole input is the DSN).
#include "cmd/korvel-server/operator_cmd.h"
#include "cmd/korvel-server/startup.h"
#include "fuzz/fuzz.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view text = fuzz::AsText(data, size);
  std::string driver, dsn;
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    driver = text.substr(0, nul);
    dsn = text.substr(nul + 1);
  } else {
    dsn = text;
  }
  (void)cmd::resolveDatabaseDriver(driver, dsn);
  (void)cmd::resolveDatabaseDriver("", dsn);
  std::string dir = cmd::defaultIdentityDir(dsn);
  fuzz::Check(!dir.empty(), "empty identity folder", dsn);
  (void)cmd::maskDSNPassword(dsn);
  return 0;
}
