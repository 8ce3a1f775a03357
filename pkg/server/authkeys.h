// Pre-auth keys (issue and redeem) and per-mesh settings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/json/fwd.h"
#include "pkg/server/context.h"
#include "pkg/server/models.h"

namespace korvel::server {

extern const Sentinel ErrInvalidPreAuthKeyRequest;  // "invalid pre-auth key request"
extern const Sentinel ErrInvalidMeshSettings;       // "invalid mesh settings"
// A valid single-use key that a check made without spending was asked to
// redeem; the caller redeems it on its own instead.
extern const Sentinel ErrKeyWouldBeSpent;  // "the pre-auth key is single-use: redeem it first"

inline constexpr int64_t kDefaultPreAuthKeyMaxDays = 90;
inline constexpr int64_t kMaxSettingDays = 3650;

// "^[A-Za-z0-9][A-Za-z0-9._@-]{0,127}$"
bool ValidMeshID(std::string_view id);
// Split at ",", trim, drop empty pieces; order and duplicates stay.
std::vector<std::string> splitTags(const std::string& text);

MeshSettings DefaultMeshSettings(const std::string& mesh);
Status ValidateMeshSettings(const MeshSettings& s);
Result<MeshSettings> LoadMeshSettings(db::Querier& q, const std::string& mesh);
Status SaveMeshSettings(db::Querier& q, MeshSettings s);
// The audit detail of a new pre-auth key (never the key itself).
std::string describePreAuthKey(const PreAuthKey& k);
std::optional<Time> NodeKeyExpiry(const MeshSettings& s, Time now);
Result<Duration> PreAuthKeyLifetime(const MeshSettings& s, int64_t requestedDays);
json::Record MeshSettingsJSON(const MeshSettings& s);

struct PreAuthKeySpec {
  std::string MeshID;
  std::string User;
  bool Reusable = false;
  bool Ephemeral = false;
  std::vector<std::string> Tags;
  int64_t ExpiresInDays = 0;
};

struct PreAuthGrant {
  server::User User;
  std::vector<std::string> Tags;
  bool Ephemeral = false;
  std::string KeyID;
};

class AuthService {
 public:
  // The tags a mesh's policy declares (keys of tagOwners); nullopt when the
  // mesh has no policy. Supplied by the policy store.
  using TagOwnersLoader = std::function<Result<std::optional<std::vector<std::string>>>(db::Db&, const std::string&)>;

  AuthService(std::shared_ptr<db::Db> db, TagOwnersLoader loader) : db_(std::move(db)), tagOwners_(std::move(loader)) {}

  static std::string GeneratePreAuthKey();
  static std::string HashKey(const std::string& text);

  struct Issued {
    std::string key;
    PreAuthKey record;
  };
  Result<Issued> IssuePreAuthKey(const PreAuthKeySpec& spec) const;
  // Errors carry a control-protocol status code.
  Result<PreAuthGrant> ValidatePreAuthKeyGrant(const std::string& key) const;
  // The same on q. With spend false, nothing is written: a valid
  // single-use key yields ErrKeyWouldBeSpent (every other answer is as
  // with spend true).
  Result<PreAuthGrant> ValidatePreAuthKeyGrant(db::Querier& q, const std::string& key, bool spend = true) const;
  // Announces the key's lookup of ValidatePreAuthKeyGrant later in q's
  // transaction (db::Querier::Prefetch).
  void PrefetchGrant(db::Querier& q, const std::string& key) const;
  Result<std::pair<std::string, std::vector<std::string>>> ValidatePreAuthKey(const std::string& key) const;

  Result<std::vector<std::string>> validateAutoTags(const std::string& mesh,
                                                    const std::vector<std::string>& tags) const;

 private:
  std::shared_ptr<db::Db> db_;
  TagOwnersLoader tagOwners_;
};

}  // namespace korvel::server
