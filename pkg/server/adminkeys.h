// Admin API keys: generated or configured bearer credentials, stored only as
// their SHA-256.
#pragma once

#include <optional>

#include <string>
#include <utility>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/json/fwd.h"
#include "pkg/server/models.h"

namespace korvel::server {

extern const Sentinel ErrAdminKeyTooShort;  // "server: admin key is too short"
extern const Sentinel ErrLastAdminKey;      // "server: refusing to revoke the last admin key"
inline constexpr size_t kMinAdminKeyLength = 32;

struct AdminKeyInfo {
  std::string id;
  std::string label;
  Time created_at;
  Time last_used_at;
  json::Record ToJSON() const;
};

AdminKeyInfo SafeInfo(const AdminKeyModel& m);

Status CheckAdminKeyStrength(const std::string& key);
std::string hashAdminKey(const std::string& key);
Result<std::string> GenerateAdminKey();
// Returns the plaintext of a key it generated itself, else empty.
Result<std::string> EnsureAdminKey(db::Db& db, const std::string& configured, const std::string& label);
Result<std::pair<std::string, AdminKeyInfo>> CreateAdminKey(db::Db& db, const std::string& label);
// (matched key ID, matched); a failed read counts as no match. Request
// authentication uses LookupAdminKey instead, so that a database outage is
// never reported to a caller as a wrong key.
std::pair<std::string, bool> MatchAdminKey(db::Db& db, const std::string& presented);
// The matched key's ID, nullopt when no stored key matches, or the read's
// error. A failed last-used update is ignored.
[[nodiscard]] Result<std::optional<std::string>> LookupAdminKey(db::Db& db, const std::string& presented);
Result<std::vector<AdminKeyInfo>> ListAdminKeys(db::Db& db);
Status RevokeAdminKey(db::Db& db, const std::string& id);
int64_t AdminKeyCount(db::Db& db);

}  // namespace korvel::server
