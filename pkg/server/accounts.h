// End-user accounts: from a verified identity to an account, account
// sessions, one-time e-mail codes, enrollment keys, the account's devices,
// its preferences and its deletion. HTTP handlers parse, authenticate and
// call these; every statement on the account tables is here.
//
// Linking by e-mail: a verified identity (Google or Apple with a verified
// e-mail, or an e-mail code) whose provider and subject are new joins the
// account that holds its e-mail only when that account's e-mail was itself
// verified. An account created from an unverified e-mail still records the
// address, but never receives anyone's later sign-ins through it: otherwise
// whoever signs in first with somebody else's address, unverified, would
// take over that person's devices and mesh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/db/db.h"
#include "pkg/json/fwd.h"
#include "pkg/server/models.h"

namespace korvel::server {

class Publisher;

// What an identity provider (or an e-mail code) vouches for.
struct ExternalIdentity {
  std::string Provider, Subject, Email;
  bool EmailVerified = false;
  std::string DisplayName;
};

inline constexpr std::chrono::seconds kAccountSessionTTL{2592000};  // 30 days
inline constexpr std::chrono::minutes kOTPLifetime{10};
inline constexpr std::chrono::minutes kEnrollmentKeyLifetime{10};
inline constexpr int kOTPMaxAttempts = 5;
inline constexpr int kMaxPendingEnrollments = 5;

// The account's mesh: its trimmed MeshID, or its ID when that is empty.
std::string NetworkMeshID(const Account& a);
json::Record AccountJSON(const Account& a);
json::Record PreferencesJSON(const AccountPreferences& p);

[[nodiscard]] Result<Account> NewAccountFromIdentity(db::Db& db, const ExternalIdentity& id);

// 64 lowercase hexadecimal characters; only its SHA-256 is stored.
[[nodiscard]] Result<std::pair<std::string, AccountSession>> CreateAccountSession(db::Querier& q,
                                                                                  const std::string& accountID);
// A blank token is db::ErrNotFound without a read.
[[nodiscard]] Result<std::pair<Account, AccountSession>> AccountForSession(db::Querier& q, const std::string& token);
[[nodiscard]] Result<int64_t> DeleteExpiredAccountSessions(db::Querier& q);
// One hourly round: purges expired account sessions and logs what it did.
void AccountSessionJanitorRound(db::Querier& q);
[[nodiscard]] Status DeleteAccountSession(db::Querier& q, const std::string& sessionID);

// Trimmed and lower-cased; one bare address of 1 to 254 bytes, or the
// error "valid email required".
[[nodiscard]] Result<std::string> NormalizeEmail(std::string_view in);
bool IsSixDigits(std::string_view s);
[[nodiscard]] Result<std::string> GenerateOTPCode();
// Stores the code's SHA-256 for the address, replacing a pending one (and
// its attempts), valid for ten minutes.
[[nodiscard]] Status CreateOTPWithCode(db::Querier& q, std::string_view email, std::string_view code);
// Returns the new code.
[[nodiscard]] Result<std::string> CreateOTP(db::Querier& q, std::string_view email);
// True once for the right code. Wrong guesses advance the attempt counter
// with one conditional update in the database, so concurrent guesses can
// never exceed the limit: the fifth wrong guess removes the code.
[[nodiscard]] Result<bool> VerifyOTP(db::Querier& q, std::string_view email, std::string_view code);

// Find or create the account's preferences.
[[nodiscard]] Result<AccountPreferences> LoadPreferences(db::Querier& q, const std::string& accountID);
[[nodiscard]] Result<AccountPreferences> SavePreferences(db::Db& db, const AccountPreferences& p);

extern const Sentinel ErrTooManyEnrollments;  // five or more pending keys
extern const Sentinel ErrEnrollmentPrepare;   // clearing or counting the pending keys failed
extern const Sentinel ErrEnrollmentStore;     // storing the new key failed
// A single-use key into the account's mesh, expiring kEnrollmentKeyLifetime
// after now; clears the account's expired unused keys first. The caller's
// now, so that what it reports of the expiry is what was stored.
[[nodiscard]] Result<std::string> CreateEnrollmentKey(db::Querier& q, const std::string& mesh,
                                                      const std::string& accountID, Time now);
[[nodiscard]] Result<std::string> AccountMesh(db::Querier& q, const std::string& accountID);

// Deletes the account with its sessions, identities, preferences, provider
// tokens and its mesh's nodes, keys, audit records and policy, in one
// transaction. An account that no longer exists is not an error.
[[nodiscard]] Status DeleteAccount(db::Db& db, const std::string& accountID);

// Apple grants, kept sealed by the caller: stores (or replaces) the one of
// the account's Apple identity with that subject; fails when there is no
// such identity.
[[nodiscard]] Status StoreAppleRefreshToken(db::Querier& q, const std::string& accountID, const std::string& subject,
                                            const std::string& sealed);
// The sealed Apple grants of the account.
[[nodiscard]] Result<std::vector<std::string>> AppleRefreshTokensOf(db::Querier& q, const std::string& accountID);

// Waitlist: the e-mail normalised, the locale one of ca, en, es.
[[nodiscard]] Result<std::pair<std::string, std::string>> NormalizeWaitlistEntry(std::string_view email,
                                                                                 std::string_view locale);
// One entry per address in one statement: a repeat refreshes consent and
// locale.
[[nodiscard]] Status JoinWaitlist(db::Querier& q, std::string_view email, std::string_view locale, Time consentAt);

}  // namespace korvel::server
