// Console operators: accounts and their roles, sign-in with password and
// authenticator code (with replay protection), optional sealing of the
// authenticator secrets at rest, and twelve-hour sessions. Passwords,
// codes and sealing are in passwords.h, totp.h and sealer.h.
//
// Every failure that would tell an attacker which part of a sign-in was wrong
// (unknown name, wrong password, wrong or reused code, unknown or expired
// session) is the one ErrOperatorBadCredentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/db/db.h"
#include "pkg/json/fwd.h"
#include "pkg/server/models.h"
#include "pkg/server/passwords.h"
#include "pkg/server/sealer.h"
#include "pkg/server/totp.h"

namespace korvel::server {

extern const Sentinel ErrOperatorInvalid;         // "operator: invalid"
extern const Sentinel ErrOperatorUsernameTaken;   // "operator: username already exists"
extern const Sentinel ErrOperatorNotFound;        // "operator: not found"
extern const Sentinel ErrOperatorBadCredentials;  // "operator: invalid credentials"
extern const Sentinel ErrOperatorShortPassword;   // "operator: password must be at least 12 characters"
extern const Sentinel ErrOperatorLastOwner;       // "operator: refusing to remove the last owner"
extern const Sentinel ErrOperatorForeignSeal;  // "operator: TOTP secret is sealed with a key this server does not have"

inline constexpr const char* kOperatorIssuer = "Korvel";
inline constexpr const char* kOperatorRoleOwner = "owner";
inline constexpr const char* kOperatorRoleAdmin = "admin";
inline constexpr const char* kOperatorRoleViewer = "viewer";
inline constexpr std::chrono::seconds kOperatorSessionTTL{12 * 3600};
inline constexpr size_t kMinOperatorPasswordLength = 12;
// The text put in front of a sealed authenticator secret.
inline constexpr std::string_view kSealedSecretPrefix = "enc:";

// Public view of an operator.
struct OperatorInfo {
  std::string id;
  std::string username;
  std::string role;
  bool password_change_required = false;
  Time created_at;
  std::optional<Time> last_login_at;
  int64_t sessions = 0;
  // Keys in field order; last_login_at null when the operator never signed in.
  json::Record ToJSON() const;
};

OperatorInfo OperatorInfoOf(const OperatorAccount& a, int64_t sessions = 0);

// Result of creation and reset. TOTPSecret and OTPAuthURI are empty unless a
// new authenticator secret was made.
struct OperatorCredentials {
  OperatorInfo Operator;
  std::string Password;
  std::string TOTPSecret;
  std::string OTPAuthURI;
};

// Trimmed, lower-cased, ^[a-z0-9][a-z0-9._@+-]{0,63}$.
Result<std::string> NormalizeOperatorUsername(std::string_view in);

class OperatorService {
 public:
  using Clock = std::function<Time()>;

  // No sealing key when the trimmed key text is empty.
  static Result<std::shared_ptr<OperatorService>> NewOperatorServiceWithKey(std::shared_ptr<db::Db> db,
                                                                            std::string_view keyText);
  OperatorService(std::shared_ptr<db::Db> db, std::shared_ptr<const AEAD> sealer);

  // Set before the service is shared; any zero field means the default cost.
  void SetPasswordCost(uint32_t time, uint32_t memory, uint8_t threads);
  OperatorPasswordCost PasswordCost() const { return cost_; }
  // Set before the service is shared (tests move time with it).
  void SetClock(Clock clock) { clock_ = std::move(clock); }

  bool SealsSecrets() const { return sealer_ != nullptr; }

  Result<OperatorCredentials> CreateOperator(std::string_view username, std::string_view role) const;
  Result<OperatorAccount> FindOperator(std::string_view username) const;
  Result<std::vector<OperatorInfo>> ListOperators() const;
  Result<OperatorAccount> Authenticate(std::string_view username, std::string_view password,
                                       std::string_view code) const;
  // (plaintext token, session)
  Result<std::pair<std::string, OperatorSession>> CreateSession(const std::string& operatorID) const;
  Result<std::pair<OperatorAccount, OperatorSession>> SessionOperator(const std::string& token) const;
  Status DeleteSession(const std::string& sessionID) const;
  Status ChangePassword(const std::string& operatorID, std::string_view currentPassword, std::string_view newPassword,
                        const std::string& keepSessionID) const;
  Result<OperatorCredentials> ResetPassword(const std::string& operatorID, bool replaceAuthenticator) const;
  Status DeleteOperator(const std::string& operatorID) const;

  // Sealing of authenticator secrets (plain text when no sealer).
  Result<std::string> sealSecret(std::string_view secret) const;
  Result<std::string> openSecret(std::string_view stored) const;

 private:
  Time now() const { return clock_(); }

  std::shared_ptr<db::Db> db_;
  std::shared_ptr<const AEAD> sealer_;
  OperatorPasswordCost cost_ = kDefaultOperatorPasswordCost;
  Clock clock_;
  std::string dummyHash_;
};

inline Result<std::shared_ptr<OperatorService>> NewOperatorServiceWithKey(std::shared_ptr<db::Db> db,
                                                                          std::string_view keyText) {
  return OperatorService::NewOperatorServiceWithKey(std::move(db), keyText);
}

// Number of operator records; 0 when counting fails.
int64_t OperatorCount(db::Querier& db);
// Deletes every session whose expiry is at or before the current time.
Result<int64_t> DeleteExpiredOperatorSessions(db::Querier& db);
// One round of the operator-session janitor (hourly on the process's timer
// thread): purges expired sessions and logs what it did.
void OperatorSessionJanitorRound(db::Querier& db);

}  // namespace korvel::server
