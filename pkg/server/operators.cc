/*
 * Manages operator accounts: creation with a generated password and TOTP secret, sign-in with a
 * password plus a one-time code, database sessions looked up by token hash, password change and
 * reset, and deletion that keeps at least one owner. OperatorService holds the database, an
 * optional AEAD sealer for TOTP secrets at rest, a clock, and the Argon2 cost with a hash of a
 * fixed dummy password; the constructor sets both through SetPasswordCost before any sign-in.
 * Outcomes callers must tell apart are the Sentinel constants: database misses are mapped to them,
 * and other database errors pass through unchanged.
 */
#include "pkg/server/operators.h"

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/server/control.h"
#include "pkg/json/json.h"

namespace korvel::server {

const Sentinel ErrOperatorInvalid("operator: invalid");
const Sentinel ErrOperatorUsernameTaken("operator: username already exists");
const Sentinel ErrOperatorNotFound("operator: not found");
// Authenticate returns this one error for an invalid or unknown name, a wrong password, a wrong
// code and a reused code alike.
const Sentinel ErrOperatorBadCredentials("operator: invalid credentials");
const Sentinel ErrOperatorShortPassword("operator: password must be at least 12 characters");
const Sentinel ErrOperatorLastOwner("operator: refusing to remove the last owner");
const Sentinel ErrOperatorForeignSeal("operator: TOTP secret is sealed with a key this server does not have");

namespace {

// Any text that is nobody's password: failed sign-ins for unknown names are
// verified against its hash so that they cost as much as a wrong password.
constexpr std::string_view kDummyPassword = "korvel-operator-placeholder-not-a-password";

// The one record matching `where`, or ErrNotFound. Unlike db::First it does
// not make the database layer log the miss: unknown names and tokens are an
// everyday outcome here (and the operator command's standard output is for
// its results only).
template <class R>
Result<R> lookup(db::Querier& q, std::string_view where, const db::Params& p) {
  // Fetches at most one row, in no particular order; an empty result becomes db::ErrNotFound so
  // callers can test it with IsNotFound.
  auto rows = db::Find<R>(q, where, p, "", 1);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(db::ErrNotFound);
  return std::move(rows->front());
}

bool validRole(std::string_view role) {
  // Exact, case-sensitive comparison against the three role constants.
  return role == kOperatorRoleOwner || role == kOperatorRoleAdmin || role == kOperatorRoleViewer;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public views

json::Record OperatorInfo::ToJSON() const {
  json::Record r;
  r["id"] = id;
  r["username"] = username;
  r["role"] = role;
  r["password_change_required"] = password_change_required;
  r["created_at"] = json::TimeText(created_at);
  r["last_login_at"] = json::NullableTime(last_login_at);
  // The session count comes from the caller of OperatorInfoOf, not from the account.
  r["sessions"] = sessions;
  return r;
}

OperatorInfo OperatorInfoOf(const OperatorAccount& a, int64_t sessions) {
  return {a.ID, a.Username, a.Role, a.PasswordChangeRequired, a.CreatedAt, a.LastLoginAt, sessions};
}

// ---------------------------------------------------------------------------
// Usernames

Result<std::string> NormalizeOperatorUsername(std::string_view in) {
  // Input is trimmed and lowercased before matching, so " Alice@Example " becomes "alice@example".
  // The pattern needs a letter or digit first and at most 63 more characters, giving 1 to 64 in
  // all; an empty name or one starting with "-" is refused.
  static const std::regex re("^[a-z0-9][a-z0-9._@+-]{0,63}$");
  std::string u = ToLower(TrimSpace(in));
  if (!std::regex_match(u, re))
    return Fail(Error::Sentinelf(ErrOperatorInvalid, "username must be 1-64 characters of a-z, 0-9, . _ @ + -"));
  return u;
}

// ---------------------------------------------------------------------------
// Service

Result<std::shared_ptr<OperatorService>> OperatorService::NewOperatorServiceWithKey(std::shared_ptr<db::Db> db,
                                                                                    std::string_view keyText) {
  std::shared_ptr<const AEAD> sealer;
  // A blank key means no sealer, and TOTP secrets are then stored as plain text; a non-blank key
  // that NewAccountTokenSealer refuses fails construction.
  if (!TrimSpace(keyText).empty()) {
    auto s = NewAccountTokenSealer(keyText);
    if (!s) return Fail(s.error());
    sealer = *s;
  }
  return std::make_shared<OperatorService>(std::move(db), std::move(sealer));
}

OperatorService::OperatorService(std::shared_ptr<db::Db> db, std::shared_ptr<const AEAD> sealer)
    : db_(std::move(db)), sealer_(std::move(sealer)), clock_([] { return Time::Now(); }) {
  // Runs through SetPasswordCost so that cost_ and dummyHash_ are set before any sign-in.
  SetPasswordCost(kDefaultOperatorPasswordCost.Time, kDefaultOperatorPasswordCost.Memory,
                  kDefaultOperatorPasswordCost.Threads);
}

void OperatorService::SetPasswordCost(uint32_t time, uint32_t memory, uint8_t threads) {
  // Any zero field replaces the whole triple with the defaults, not just that field.
  if (time == 0 || memory == 0 || threads == 0) {
    time = kDefaultOperatorPasswordCost.Time;
    memory = kDefaultOperatorPasswordCost.Memory;
    threads = kDefaultOperatorPasswordCost.Threads;
  }
  // Argon2id needs at least 8 KiB per lane; asking for less would make every
  // hash fail, so the smallest workable memory is used instead.
  memory = std::max<uint32_t>(memory, 8u * threads);
  // By this point memory is at least 8 per thread: 4 threads with a memory of 16 become 32.
  cost_ = {time, memory, threads};
  // A cost the library refuses would refuse every password: say so at start.
  auto dummy = hashOperatorPassword(kDummyPassword, cost_);
  if (!dummy) {
    LogLine(dummy.error().message());
    // stderr is flushed because abort does not flush stdio buffers, so the logged reason is not
    // lost.
    std::fflush(stderr);
    std::abort();
  }
  dummyHash_ = std::move(*dummy);
}

Result<std::string> OperatorService::sealSecret(std::string_view secret) const {
  // Without a sealer, the secret is stored as given. Otherwise a fresh random nonce seals it, and
  // the stored form is the prefix followed by base64url of the nonce and then the ciphertext;
  // openSecret splits it at NonceSize.
  if (!sealer_) return std::string(secret);
  auto nonce = RandomBytes(sealer_->NonceSize());
  if (!nonce) return Fail(Error::Wrap("operator: seal TOTP secret", nonce.error()));
  auto sealed = sealer_->Seal(*nonce, secret);
  if (!sealed) return Fail(Error::Wrap("operator: seal TOTP secret", sealed.error()));
  return std::string(kSealedSecretPrefix) + Base64URLEncodeRaw(*nonce + *sealed);
}

Result<std::string> OperatorService::openSecret(std::string_view stored) const {
  // Values without the prefix are plain text and are returned as stored. A prefixed value with no
  // sealer, bad base64, fewer bytes than a nonce or a failed open all yield
  // ErrOperatorForeignSeal, so a different key looks the same as no key.
  if (!HasPrefix(stored, kSealedSecretPrefix)) return std::string(stored);
  if (!sealer_) return Fail(ErrOperatorForeignSeal);
  auto raw = Base64URLDecodeRaw(stored.substr(kSealedSecretPrefix.size()));
  if (!raw || raw->size() < sealer_->NonceSize()) return Fail(ErrOperatorForeignSeal);
  auto plain = sealer_->Open(std::string_view(*raw).substr(0, sealer_->NonceSize()),
                             std::string_view(*raw).substr(sealer_->NonceSize()));
  if (!plain) return Fail(ErrOperatorForeignSeal);
  return *plain;
}

Result<OperatorCredentials> OperatorService::CreateOperator(std::string_view usernameIn, std::string_view role) const {
  auto username = NormalizeOperatorUsername(usernameIn);
  if (!username) return Fail(username.error());
  if (!validRole(role)) return Fail(Error::Sentinelf(ErrOperatorInvalid, "role must be owner, admin or viewer"));
  // The password, secret, sealing and hashing all happen before the transaction, which only checks
  // the name and inserts.
  auto password = generateOperatorPassword();
  if (!password) return Fail(password.error());
  auto secret = GenerateTOTPSecret();
  if (!secret) return Fail(secret.error());
  auto sealed = sealSecret(*secret);
  if (!sealed) return Fail(sealed.error());

  OperatorAccount a;
  a.ID = NewUUID();
  a.Username = *username;
  auto hash = hashOperatorPassword(*password, cost_);
  if (!hash) return Fail(hash.error());
  a.PasswordHash = std::move(*hash);
  a.TOTPSecret = *sealed;
  a.Role = std::string(role);
  a.CreatedAt = now();
  // LastTOTPStep starts at 0, so the first matched code with a step above 0 is accepted.
  a.PasswordChangeRequired = true;
  a.LastTOTPStep = 0;

  auto st = db_->Tx([&](db::Querier& q) -> Status {
    auto n = db::Count<OperatorAccount>(q, "\"username\" = ?", {a.Username});
    if (!n) return Fail(n.error());
    if (*n > 0) return Fail(ErrOperatorUsernameTaken);
    if (auto ins = db::Insert(q, a); !ins) {
      // A concurrent creation of the same name got in first; the unique
      // index refused this one.
      if (db::IsUniqueViolation(ins.error())) return Fail(ErrOperatorUsernameTaken);
      return ins;
    }
    return {};
  });
  if (!st) return Fail(st.error());
  // The plain password and TOTP secret are returned only here, while the record keeps the hash and
  // the sealed secret; a new account has 0 sessions.
  return OperatorCredentials{OperatorInfoOf(a, 0), *password, *secret,
                             OTPAuthURI(kOperatorIssuer, a.Username, *secret)};
}

Result<OperatorAccount> OperatorService::FindOperator(std::string_view usernameIn) const {
  auto username = NormalizeOperatorUsername(usernameIn);
  // An unparsable name fails with ErrOperatorInvalid without a query; a miss becomes
  // ErrOperatorNotFound, and other errors pass through.
  if (!username) return Fail(username.error());
  auto a = lookup<OperatorAccount>(*db_, "\"username\" = ?", {*username});
  if (!a) {
    if (db::IsNotFound(a.error())) return Fail(ErrOperatorNotFound);
    return Fail(a.error());
  }
  return *a;
}

Result<std::vector<OperatorInfo>> OperatorService::ListOperators() const {
  auto all = db::Find<OperatorAccount>(*db_, "", {}, "\"username\" ASC");
  if (!all) return Fail(all.error());
  // Byte order, whatever collation the database uses for the column.
  std::sort(all->begin(), all->end(),
            [](const OperatorAccount& a, const OperatorAccount& b) { return a.Username < b.Username; });
  // One timestamp serves every count, so all operators are measured against the same instant.
  Time t = now();
  std::vector<OperatorInfo> out;
  out.reserve(all->size());
  for (const auto& a : *all) {
    // Only unexpired sessions count, and this runs one query per operator.
    auto n = db::Count<OperatorSession>(*db_, "\"operator_id\" = ? AND \"expires_at\" > ?", {a.ID, t});
    if (!n) return Fail(n.error());
    out.push_back(OperatorInfoOf(a, *n));
  }
  return out;
}

Result<OperatorAccount> OperatorService::Authenticate(std::string_view usernameIn, std::string_view password,
                                                      std::string_view code) const {
  // Taken once, so the code match and the stored login time use the same instant.
  Time t = now();
  auto username = NormalizeOperatorUsername(usernameIn);
  if (!username) {
    (void)verifyOperatorPassword(dummyHash_, password);
    return Fail(ErrOperatorBadCredentials);
  }
  auto found = lookup<OperatorAccount>(*db_, "\"username\" = ?", {*username});
  if (!found) {
    // Database errors other than a miss are returned as they are.
    if (!db::IsNotFound(found.error())) return Fail(found.error());
    (void)verifyOperatorPassword(dummyHash_, password);
    return Fail(ErrOperatorBadCredentials);
  }
  OperatorAccount a = *found;
  if (!verifyOperatorPassword(a.PasswordHash, password)) return Fail(ErrOperatorBadCredentials);
  auto secret = openSecret(a.TOTPSecret);
  if (!secret) return Fail(secret.error());
  auto [step, matched] = matchTOTP(*secret, TrimSpace(code), t);
  // The code must match, and its step must be newer than the last one used: with a stored step of
  // 100, a code for step 100 is refused.
  if (!matched || step <= a.LastTOTPStep) return Fail(ErrOperatorBadCredentials);
  // The condition on the stored step makes a code good for one sign-in even
  // when two arrive at once.
  auto n = db_->Exec(
      "UPDATE \"operator_accounts\" SET \"last_totp_step\" = ?, \"last_login_at\" = ? WHERE \"id\" = ? AND "
      "\"last_totp_step\" < ?",
      {step, t, a.ID, step});
  if (!n) return Fail(n.error());
  // No row changed: a concurrent sign-in already stored this step or a later one, or the account
  // is gone.
  if (*n == 0) return Fail(ErrOperatorBadCredentials);
  a.LastTOTPStep = step;
  a.LastLoginAt = t;
  return a;
}

Result<std::pair<std::string, OperatorSession>> OperatorService::CreateSession(const std::string& operatorID) const {
  // 32 random bytes, base64url-encoded, form the token; only its hash is stored, so the returned
  // token is the only copy.
  auto b = RandomBytes(32);
  if (!b) return Fail(Error::Wrap("operator: generate session token", b.error()));
  std::string token = Base64URLEncodeRaw(*b);
  Time t = now();
  OperatorSession s;
  s.ID = NewUUID();
  s.OperatorID = operatorID;
  s.TokenHash = HashSessionToken(token);
  // Live sessions need an expires_at after now, so the session ends exactly at ExpiresAt.
  s.ExpiresAt = t.Add(kOperatorSessionTTL);
  s.CreatedAt = t;
  if (auto st = db::Insert(*db_, s); !st) return Fail(st.error());
  return std::make_pair(std::move(token), std::move(s));
}

Result<std::pair<OperatorAccount, OperatorSession>> OperatorService::SessionOperator(const std::string& token) const {
  if (TrimSpace(token).empty()) return Fail(ErrOperatorBadCredentials);
  // The session is looked up by token hash and must be unexpired; a session whose account has
  // since been deleted also reads as bad credentials.
  auto s = lookup<OperatorSession>(*db_, "\"token_hash\" = ? AND \"expires_at\" > ?", {HashSessionToken(token), now()});
  if (!s) {
    if (db::IsNotFound(s.error())) return Fail(ErrOperatorBadCredentials);
    return Fail(s.error());
  }
  auto a = lookup<OperatorAccount>(*db_, "\"id\" = ?", {s->OperatorID});
  if (!a) {
    if (db::IsNotFound(a.error())) return Fail(ErrOperatorBadCredentials);
    return Fail(a.error());
  }
  return std::make_pair(std::move(*a), std::move(*s));
}

Status OperatorService::DeleteSession(const std::string& sessionID) const {
  // Deleting an unknown id succeeds, because the affected count is not checked.
  auto n = db_->Exec("DELETE FROM \"operator_sessions\" WHERE \"id\" = ?", {sessionID});
  if (!n) return Fail(n.error());
  return {};
}

Status OperatorService::ChangePassword(const std::string& operatorID, std::string_view currentPassword,
                                       std::string_view newPassword, const std::string& keepSessionID) const {
  // Checked first, on the byte length of the new password.
  if (newPassword.size() < kMinOperatorPasswordLength) return Fail(ErrOperatorShortPassword);
  auto a = lookup<OperatorAccount>(*db_, "\"id\" = ?", {operatorID});
  if (!a) {
    if (db::IsNotFound(a.error())) return Fail(ErrOperatorNotFound);
    return Fail(a.error());
  }
  if (!verifyOperatorPassword(a->PasswordHash, currentPassword)) return Fail(ErrOperatorBadCredentials);
  // Hashed before the transaction: no write lock is held for an Argon2 run.
  auto hash = hashOperatorPassword(newPassword, cost_);
  if (!hash) return Fail(hash.error());
  return db_->Tx([&](db::Querier& q) -> Status {
    auto n = q.Exec(
        "UPDATE \"operator_accounts\" SET \"password_hash\" = ?, \"password_change_required\" = ? WHERE \"id\" = ?",
        {*hash, false, operatorID});
    if (!n) return Fail(n.error());
    // No row updated means the account was deleted after the lookup.
    if (*n == 0) return Fail(ErrOperatorNotFound);
    // Session ids are never empty, so an empty keep id ends every session.
    auto d = q.Exec("DELETE FROM \"operator_sessions\" WHERE \"operator_id\" = ? AND \"id\" <> ?",
                    {operatorID, keepSessionID});
    if (!d) return Fail(d.error());
    return {};
  });
}

Result<OperatorCredentials> OperatorService::ResetPassword(const std::string& operatorID,
                                                           bool replaceAuthenticator) const {
  // Needs no current password: a generated password replaces the hash, and a change is required
  // again. Replacing the authenticator also resets LastTOTPStep to 0, so codes from the new secret
  // are not measured against the old secret's steps. Every session is ended.
  auto a = lookup<OperatorAccount>(*db_, "\"id\" = ?", {operatorID});
  if (!a) {
    if (db::IsNotFound(a.error())) return Fail(ErrOperatorNotFound);
    return Fail(a.error());
  }
  auto password = generateOperatorPassword();
  if (!password) return Fail(password.error());
  auto hash = hashOperatorPassword(*password, cost_);
  if (!hash) return Fail(hash.error());
  std::string secret, sealed;
  if (replaceAuthenticator) {
    auto s = GenerateTOTPSecret();
    if (!s) return Fail(s.error());
    auto sl = sealSecret(*s);
    if (!sl) return Fail(sl.error());
    secret = *s;
    sealed = *sl;
  }
  auto st = db_->Tx([&](db::Querier& q) -> Status {
    Result<int64_t> n;
    if (replaceAuthenticator)
      n = q.Exec(
          "UPDATE \"operator_accounts\" SET \"password_hash\" = ?, \"password_change_required\" = ?, "
          "\"totp_secret\" = ?, \"last_totp_step\" = ? WHERE \"id\" = ?",
          {*hash, true, sealed, int64_t{0}, operatorID});
    else
      n = q.Exec(
          "UPDATE \"operator_accounts\" SET \"password_hash\" = ?, \"password_change_required\" = ? WHERE \"id\" = ?",
          {*hash, true, operatorID});
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrOperatorNotFound);
    auto d = q.Exec("DELETE FROM \"operator_sessions\" WHERE \"operator_id\" = ?", {operatorID});
    if (!d) return Fail(d.error());
    return {};
  });
  if (!st) return Fail(st.error());
  // The returned account is updated in memory to match the write rather than read back.
  a->PasswordHash = *hash;
  a->PasswordChangeRequired = true;
  if (replaceAuthenticator) {
    a->TOTPSecret = sealed;
    a->LastTOTPStep = 0;
  }
  // The TOTP secret and URI stay empty unless the authenticator was replaced.
  OperatorCredentials c{OperatorInfoOf(*a, 0), *password, "", ""};
  if (replaceAuthenticator) {
    c.TOTPSecret = secret;
    c.OTPAuthURI = OTPAuthURI(kOperatorIssuer, a->Username, secret);
  }
  return c;
}

Status OperatorService::DeleteOperator(const std::string& operatorID) const {
  return db_->Tx([&](db::Querier& q) -> Status {
    auto a = lookup<OperatorAccount>(q, "\"id\" = ?", {operatorID});
    if (!a) {
      if (db::IsNotFound(a.error())) return Fail(ErrOperatorNotFound);
      return Fail(a.error());
    }
    if (a->Role == kOperatorRoleOwner) {
      // SQLite transactions hold the write lock from their start. PostgreSQL
      // runs them side by side, so the owner rows are locked (in one order,
      // against deadlocks): two removals of the last two owners then see
      // each other and the second one counts a single owner.
      std::string sql = "SELECT \"id\" FROM \"operator_accounts\" WHERE \"role\" = ? ORDER BY \"id\"";
      if (q.driver() == db::Driver::kPostgres) sql += " FOR UPDATE";
      auto owners = q.Query(sql, {std::string(kOperatorRoleOwner)});
      if (!owners) return Fail(owners.error());
      bool stillOwner = false;
      // The owner rows read under the lock decide: if this id is no longer among them, the account
      // is reported as not found.
      for (const auto& row : *owners) stillOwner = stillOwner || row.Text(0) == operatorID;
      if (!stillOwner) return Fail(ErrOperatorNotFound);
      // One owner (this one) or fewer left: refuse.
      if (owners->size() <= 1) return Fail(ErrOperatorLastOwner);
    }
    // Sessions are deleted before the account, in the same transaction.
    auto d = q.Exec("DELETE FROM \"operator_sessions\" WHERE \"operator_id\" = ?", {operatorID});
    if (!d) return Fail(d.error());
    auto n = q.Exec("DELETE FROM \"operator_accounts\" WHERE \"id\" = ?", {operatorID});
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrOperatorNotFound);
    return {};
  });
}

int64_t OperatorCount(db::Querier& db) {
  auto n = db::Count<OperatorAccount>(db);
  // A failed count reads as 0, the same as an empty table.
  return n ? *n : 0;
}

Result<int64_t> DeleteExpiredOperatorSessions(db::Querier& db) {
  // The complement of the live-session test, which requires an expires_at after now.
  return db.Exec("DELETE FROM \"operator_sessions\" WHERE \"expires_at\" <= ?", {Time::Now()});
}

void OperatorSessionJanitorRound(db::Querier& db) {
  auto n = DeleteExpiredOperatorSessions(db);
  // A round with zero deletions logs nothing.
  if (!n)
    Logf("Failed to delete expired operator sessions: {}", n.error().message());
  else if (*n > 0)
    Logf("Deleted {} expired operator session(s)", *n);
}

}  // namespace korvel::server
