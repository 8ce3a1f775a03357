/*
 * Server-side account functions over the database: sign-in through external identities, session
 * tokens, e-mail one-time codes, preferences, enrollment keys, Apple refresh tokens, account
 * deletion and the waitlist. Most functions take a db::Querier and run their statements on it, so
 * a caller can group them. NewAccountFromIdentity, SavePreferences and DeleteAccount open their
 * own transaction through Tx. Secrets created here are stored only as hashes, and the plain value
 * goes back to the caller once.
 */
#include "pkg/server/accounts.h"

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/json/json.h"
#include "pkg/server/authkeys.h"
#include "pkg/server/control.h"

namespace korvel::server {

const Sentinel ErrTooManyEnrollments("too many pending device enrollments");
const Sentinel ErrEnrollmentPrepare("prepare enrollment key");
const Sentinel ErrEnrollmentStore("store enrollment key");

namespace {

// The one record matching where, or db::ErrNotFound, without making the
// database layer log the miss: unknown tokens and addresses are everyday.
template <class R>
Result<R> lookup(db::Querier& q, std::string_view where, const db::Params& p) {
  // At most one row is fetched. An empty result becomes db::ErrNotFound, so callers can tell a
  // miss from a query failure.
  auto rows = db::Find<R>(q, where, p, "", 1);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(db::ErrNotFound);
  return std::move(rows->front());
}

bool IsAText(unsigned char c) {
  // Every byte of a multi-byte UTF-8 sequence passes, so non-ASCII local parts and domains are
  // accepted byte by byte.
  if (c >= 0x80) return true;  // internationalised addresses
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+/=?^_`{|}~-").find(static_cast<char>(c)) != std::string_view::npos;
}

// dot-atom: atoms of atext joined by single dots.
bool IsDotAtom(std::string_view s) {
  // Example: a.b passes, while .a, a. and a..b fail.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!IsAText(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return true;
}

std::string HexSHA256(std::string_view s) { return Sha256Hex(std::string(s)); }

}  // namespace

std::string NetworkMeshID(const Account& a) {
  // An account with a blank mesh ID uses its own ID as its mesh.
  std::string m = TrimSpace(a.MeshID);
  return m.empty() ? a.ID : m;
}

json::Record AccountJSON(const Account& a) {
  json::Record r;
  r["id"] = a.ID;
  // An empty e-mail or display name is left out of the record rather than sent as an empty string.
  if (!a.Email.empty()) r["email"] = a.Email;
  if (!a.DisplayName.empty()) r["display_name"] = a.DisplayName;
  r["created_at"] = json::TimeText(a.CreatedAt);
  r["updated_at"] = json::TimeText(a.UpdatedAt);
  return r;
}

json::Record PreferencesJSON(const AccountPreferences& p) {
  json::Record r;
  r["locale"] = p.Locale;
  r["device_name"] = p.DeviceName;
  r["default_ssh_user"] = p.DefaultSSHUser;
  r["auto_connect"] = p.AutoConnect;
  r["created_at"] = json::TimeText(p.CreatedAt);
  r["updated_at"] = json::TimeText(p.UpdatedAt);
  return r;
}

namespace {

Result<AccountPreferences> loadOrCreatePreferences(db::Querier& q, const std::string& accountID) {
  // A miss inserts a row with the struct's defaults and returns it. Any other error is passed up.
  auto p = lookup<AccountPreferences>(q, "\"account_id\" = ?", {accountID});
  if (p) return p;
  if (!db::IsNotFound(p.error())) return Fail(p.error());
  AccountPreferences fresh;
  fresh.AccountID = accountID;
  if (auto st = db::Insert(q, fresh); !st) return Fail(st.error());
  return fresh;
}

}  // namespace

Result<Account> NewAccountFromIdentity(db::Db& db, const ExternalIdentity& id) {
  // An empty provider or subject fails before any query is run.
  if (id.Provider.empty() || id.Subject.empty()) return Fail("verified provider and subject required");
  Account out;
  auto st = db.Tx([&](db::Querier& q) -> Status {
    // A known identity signs in to its account, and nothing is written.
    auto ident = lookup<AccountIdentity>(q, "\"provider\" = ? AND \"subject\" = ?", {id.Provider, id.Subject});
    if (ident) {
      auto a = lookup<Account>(q, "\"id\" = ?", {ident->AccountID});
      if (!a) return Fail(a.error());
      out = *a;
      return {};
    }
    if (!db::IsNotFound(ident.error())) return Fail(ident.error());

    std::optional<Account> linked;
    // With no identity row yet, a verified e-mail can link to an existing account whose address
    // was also verified. If several accounts match, the one first by ID wins.
    if (id.EmailVerified && !id.Email.empty()) {
      // Only an account whose own e-mail was verified may receive a sign-in
      // through that address.
      auto byEmail =
          db::Find<Account>(q, "\"email\" = ? AND \"email_verified\" = ?", {id.Email, true}, "\"accounts\".\"id\"", 1);
      if (!byEmail) return Fail(byEmail.error());
      if (!byEmail->empty()) linked = byEmail->front();
    }
    if (!linked) {
      Account a;
      // A new account's ID also serves as its mesh ID.
      a.ID = a.MeshID = NewUUID();
      a.Email = id.Email;
      // The account is marked verified only when the provider verified a non-empty address.
      a.EmailVerified = id.EmailVerified && !id.Email.empty();
      a.DisplayName = id.DisplayName;
      if (auto ins = db::Insert(q, a); !ins) return Fail(ins.error());
      linked = a;
    }
    AccountIdentity ai;
    ai.ID = NewUUID();
    ai.AccountID = linked->ID;
    ai.Provider = id.Provider;
    ai.Subject = id.Subject;
    // The identity row is added for both a linked and a new account. Preferences are ensured
    // inside the same Tx callback, and a failure in either returns the error from the callback.
    if (auto ins = db::Insert(q, ai); !ins) return Fail(ins.error());
    if (auto p = loadOrCreatePreferences(q, linked->ID); !p) return Fail(p.error());
    out = *linked;
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::pair<std::string, AccountSession>> CreateAccountSession(db::Querier& q, const std::string& accountID) {
  // 32 random bytes give a 64-character hex token. Only its hash is stored; the plain token is
  // returned once, in the pair.
  auto raw = RandomBytes(32);
  if (!raw) return Fail(raw.error());
  std::string token = HexEncode(*raw);
  AccountSession s;
  s.ID = NewUUID();
  s.AccountID = accountID;
  s.TokenHash = HashSessionToken(token);
  s.ExpiresAt = Time::Now().Add(kAccountSessionTTL);
  if (auto st = db::Insert(q, s); !st) return Fail(st.error());
  return std::pair{token, s};
}

Result<std::pair<Account, AccountSession>> AccountForSession(db::Querier& q, const std::string& token) {
  // A blank token is treated as a miss without running a query.
  if (TrimSpace(token).empty()) return Fail(db::ErrNotFound);
  auto s =
      lookup<AccountSession>(q, "\"token_hash\" = ? AND \"expires_at\" > ?", {HashSessionToken(token), Time::Now()});
  if (!s) return Fail(s.error());
  auto a = lookup<Account>(q, "\"id\" = ?", {s->AccountID});
  if (!a) return Fail(a.error());
  return std::pair{*a, *s};
}

Result<int64_t> DeleteExpiredAccountSessions(db::Querier& q) {
  // Returns the number of rows deleted, which the janitor round logs when it is above zero.
  return q.Exec("DELETE FROM \"account_sessions\" WHERE \"expires_at\" <= ?", {Time::Now()});
}

void AccountSessionJanitorRound(db::Querier& q) {
  auto n = DeleteExpiredAccountSessions(q);
  if (!n)
    Logf("Failed to delete expired account sessions: {}", n.error().message());
  else if (*n > 0)
    Logf("Deleted {} expired account session(s)", *n);
}

Status DeleteAccountSession(db::Querier& q, const std::string& sessionID) {
  auto n = q.Exec("DELETE FROM \"account_sessions\" WHERE \"id\" = ?", {sessionID});
  if (!n) return Fail(n.error());
  return {};
}

Result<std::string> NormalizeEmail(std::string_view in) {
  std::string e = ToLower(TrimSpace(in));
  auto invalid = [] { return Fail(Error("valid email required")); };
  if (e.empty() || e.size() > 254 || !ValidUTF8(e)) return invalid();
  // The last @ splits the address, so any earlier @ lands in the local part and fails the dot-atom
  // check.
  size_t at = e.rfind('@');
  if (at == std::string::npos) return invalid();
  std::string_view local(e.data(), at), domain(e.data() + at + 1, e.size() - at - 1);
  if (!IsDotAtom(local) || !IsDotAtom(domain)) return invalid();
  return e;
}

bool IsSixDigits(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::string> GenerateOTPCode() {
  // Rejection sampling keeps every code equally likely.
  while (true) {
    auto b = RandomBytes(4);
    if (!b) return Fail(b.error());
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>((*b)[0])) << 24 |
                 static_cast<uint32_t>(static_cast<unsigned char>((*b)[1])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>((*b)[2])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>((*b)[3]));
    // 4294000000 is 4294 × 1,000,000, so each of the 1,000,000 codes has exactly 4294 accepted
    // draws. The 967,296 draws at or above it, out of 2^32, are redrawn.
    constexpr uint32_t kLimit = 4294000000u;  // a multiple of 1,000,000
    if (v >= kLimit) continue;
    // Leading zeros are kept, so 42 becomes 000042.
    return fmt::format("{:06d}", v % 1000000);
  }
}

Status CreateOTPWithCode(db::Querier& q, std::string_view email, std::string_view code) {
  auto e = NormalizeEmail(email);
  if (!e) return Fail(e.error());
  if (!IsSixDigits(code)) return Fail("otp code must be six digits");
  const Time now = Time::Now();
  // The upsert keys on the e-mail. It replaces any earlier code with the new hash, resets attempts
  // to 0 and restarts the lifetime, so each address has at most one code row.
  auto n = q.Exec(
      "INSERT INTO \"email_otps\" (\"email\", \"code\", \"attempts\", \"expires_at\", \"created_at\") VALUES (?, ?, ?, "
      "?, ?) ON CONFLICT (\"email\") DO UPDATE SET \"code\" = excluded.\"code\", \"attempts\" = excluded.\"attempts\", "
      "\"expires_at\" = excluded.\"expires_at\", \"created_at\" = excluded.\"created_at\"",
      {*e, HexSHA256(code), int64_t{0}, now.Add(kOTPLifetime), now});
  if (!n) return Fail(n.error());
  return {};
}

Result<std::string> CreateOTP(db::Querier& q, std::string_view email) {
  auto code = GenerateOTPCode();
  if (!code) return Fail(code.error());
  if (auto st = CreateOTPWithCode(q, email, *code); !st) return Fail(st.error());
  return code;
}

Result<bool> VerifyOTP(db::Querier& q, std::string_view email, std::string_view code) {
  auto e = NormalizeEmail(email);
  // Malformed input gives a plain false, not an error, just like a wrong code.
  if (!e || !IsSixDigits(code)) return false;
  auto rec = lookup<EmailOTP>(q, "\"email\" = ?", {*e});
  if (!rec) {
    if (db::IsNotFound(rec.error())) return false;
    return Fail(rec.error());
  }
  // Removes the record that was read, not whatever the address holds now: a
  // code requested meanwhile survives, and of two requests presenting the
  // right code at once only the one whose delete takes the row succeeds.
  auto remove = [&]() -> Result<bool> {
    auto d = q.Exec("DELETE FROM \"email_otps\" WHERE \"email\" = ? AND \"code\" = ?", {*e, rec->Code});
    if (!d) return Fail(d.error());
    return *d == 1;
  };
  // An expired code is removed and refused, even when it matches.
  if (Time::Now() > rec->ExpiresAt) {
    if (auto st = remove(); !st) return Fail(st.error());
    return false;
  }
  // A match succeeds only if this call's delete takes the row.
  if (ConstantTimeEqual(HexSHA256(code), rec->Code)) return remove();
  // The attempt count rises only while it is below kOTPMaxAttempts. Zero rows updated means the
  // limit was already reached or the row is gone.
  auto n = q.Exec("UPDATE \"email_otps\" SET \"attempts\" = \"attempts\" + 1 WHERE \"email\" = ? AND \"attempts\" < ?",
                  {*e, int64_t{kOTPMaxAttempts}});
  if (!n) return Fail(n.error());
  // Rereading after the update also sees any increments made by concurrent wrong guesses.
  auto after = lookup<EmailOTP>(q, "\"email\" = ?", {*e});
  if (!after) {
    if (db::IsNotFound(after.error())) return false;
    return Fail(after.error());
  }
  // The record is removed once the count reaches kOTPMaxAttempts. With a limit of N, the Nth wrong
  // code deletes it, and any code after that finds nothing.
  if (*n == 0 || after->Attempts > kOTPMaxAttempts - 1) {
    if (auto st = remove(); !st) return Fail(st.error());
  }
  return false;
}

Result<AccountPreferences> LoadPreferences(db::Querier& q, const std::string& accountID) {
  return loadOrCreatePreferences(q, accountID);
}

Result<AccountPreferences> SavePreferences(db::Db& db, const AccountPreferences& want) {
  auto st = db.Tx([&](db::Querier& q) -> Status {
    // The row is created first if it is missing, so the UPDATE below always has a row to change.
    auto p = loadOrCreatePreferences(q, want.AccountID);
    if (!p) return Fail(p.error());
    auto n = q.Exec(
        "UPDATE \"account_preferences\" SET \"locale\" = ?, \"device_name\" = ?, \"default_ssh_user\" = ?, "
        "\"auto_connect\" = ?, \"updated_at\" = ? WHERE \"account_id\" = ?",
        {want.Locale, want.DeviceName, want.DefaultSSHUser, want.AutoConnect, Time::Now(), want.AccountID});
    if (!n) return Fail(n.error());
    return {};
  });
  if (!st) return Fail(st.error());
  // The saved row is read back after the transaction, so the result carries the stored updated_at.
  return lookup<AccountPreferences>(*&db, "\"account_id\" = ?", {want.AccountID});
}

Result<std::string> AccountMesh(db::Querier& q, const std::string& accountID) {
  auto rows = q.Query("SELECT \"id\", \"mesh_id\" FROM \"accounts\" WHERE \"id\" = ?", {accountID});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(db::ErrNotFound);
  // Column 1 is mesh_id. A blank value falls back to column 0, the account ID.
  std::string mesh = TrimSpace((*rows)[0].Text(1));
  if (mesh.empty()) mesh = TrimSpace((*rows)[0].Text(0));
  if (mesh.empty()) return Fail("account has no mesh");
  return mesh;
}

Result<std::string> CreateEnrollmentKey(db::Querier& q, const std::string& mesh, const std::string& accountID,
                                        Time now) {
  const std::string key = AuthService::GeneratePreAuthKey();
  const std::string hash = AuthService::HashKey(key);
  // Expired, unused keys of this mesh and account are deleted first, so they do not count against
  // the pending limit.
  auto stale = q.Exec(
      "DELETE FROM \"pre_auth_keys\" WHERE \"mesh_id\" = ? AND \"user\" = ? AND \"used\" = ? AND \"expiration\" <= ?",
      {mesh, accountID, false, now});
  if (!stale) return Fail(Error::Tagged(ErrEnrollmentPrepare, stale.error().message(), stale.error()));
  auto pending = q.QueryInt(
      "SELECT COUNT(*) FROM \"pre_auth_keys\" WHERE \"mesh_id\" = ? AND \"user\" = ? AND \"used\" = ? AND "
      "\"expiration\" > ?",
      {mesh, accountID, false, now});
  if (!pending) return Fail(Error::Tagged(ErrEnrollmentPrepare, pending.error().message(), pending.error()));
  // Once kMaxPendingEnrollments unexpired, unused keys exist, no new key is made until one is used
  // or expires.
  if (*pending >= kMaxPendingEnrollments) return Fail(ErrTooManyEnrollments);
  PreAuthKey k;
  // The first 16 characters of the key hash serve as the record ID.
  k.ID = hash.substr(0, 16);
  k.KeyHash = hash;
  k.MeshID = mesh;
  k.User = accountID;
  k.Expiration = now.Add(kEnrollmentKeyLifetime);
  if (auto st = db::Insert(q, k); !st) return Fail(Error::Tagged(ErrEnrollmentStore, st.error().message(), st.error()));
  // The plain key goes only to the caller; the record keeps its hash.
  return key;
}

Status DeleteAccount(db::Db& db, const std::string& accountID) {
  return db.Tx([&](db::Querier& q) -> Status {
    auto a = lookup<Account>(q, "\"id\" = ?", {accountID});
    if (!a) {
      // Deleting a missing account succeeds, so a repeated delete returns no error.
      if (db::IsNotFound(a.error())) return {};  // already gone
      return Fail(a.error());
    }
    // The mesh is resolved while the account row still exists, because the mesh-scoped deletes
    // below need it.
    const std::string mesh = NetworkMeshID(*a);
    auto ids = q.Query("SELECT \"id\" FROM \"account_identities\" WHERE \"account_id\" = ?", {accountID});
    if (!ids) return Fail(ids.error());
    // Provider tokens are found through the identity IDs, so they are deleted before the
    // identities.
    for (auto& r : *ids) {
      auto d = q.Exec("DELETE FROM \"account_provider_tokens\" WHERE \"identity_id\" = ?", {r.Text(0)});
      if (!d) return Fail(d.error());
    }
    for (const char* t : {"account_sessions", "account_identities", "account_preferences"}) {
      auto d = q.Exec(fmt::format("DELETE FROM \"{}\" WHERE \"account_id\" = ?", t), {accountID});
      if (!d) return Fail(d.error());
    }
    // Every row in the account's mesh is deleted from these tables as well, including nodes and
    // keys.
    for (const char* t : {"node_models", "pre_auth_keys", "audit_events", "acl_policy_models"}) {
      auto d = q.Exec(fmt::format("DELETE FROM \"{}\" WHERE \"mesh_id\" = ?", t), {mesh});
      if (!d) return Fail(d.error());
    }
    // The account row goes last, after everything that referred to it.
    auto d = q.Exec("DELETE FROM \"accounts\" WHERE \"id\" = ?", {accountID});
    if (!d) return Fail(d.error());
    return {};
  });
}

Status StoreAppleRefreshToken(db::Querier& q, const std::string& accountID, const std::string& subject,
                              const std::string& sealed) {
  // The Apple identity must belong to this account and subject. Otherwise the lookup's not-found
  // error is returned.
  auto ident = lookup<AccountIdentity>(q, "\"account_id\" = ? AND \"provider\" = ? AND \"subject\" = ?",
                                       {accountID, std::string("apple"), subject});
  if (!ident) return Fail(ident.error());
  const Time now = Time::Now();
  // Each identity keeps one token. A new one replaces the ciphertext and updated_at and keeps
  // created_at.
  auto n = q.Exec(
      "INSERT INTO \"account_provider_tokens\" (\"identity_id\", \"ciphertext\", \"created_at\", \"updated_at\") "
      "VALUES (?, ?, ?, ?) ON CONFLICT (\"identity_id\") DO UPDATE SET \"ciphertext\" = excluded.\"ciphertext\", "
      "\"updated_at\" = excluded.\"updated_at\"",
      {ident->ID, sealed, now, now});
  if (!n) return Fail(n.error());
  return {};
}

Result<std::vector<std::string>> AppleRefreshTokensOf(db::Querier& q, const std::string& accountID) {
  auto rows = q.Query(
      "SELECT \"account_provider_tokens\".\"ciphertext\" FROM \"account_provider_tokens\" LEFT JOIN "
      "\"account_identities\" ON \"account_identities\".\"id\" = \"account_provider_tokens\".\"identity_id\" WHERE "
      "\"account_identities\".\"account_id\" = ? AND \"account_identities\".\"provider\" = ?",
      {accountID, std::string("apple")});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  // The ciphertexts are returned as stored, one for each token row joined to an Apple identity of
  // the account.
  for (auto& r : *rows) out.push_back(r.Text(0));
  return out;
}

Result<std::pair<std::string, std::string>> NormalizeWaitlistEntry(std::string_view email, std::string_view locale) {
  auto e = NormalizeEmail(email);
  if (!e) return Fail(e.error());
  std::string l = ToLower(TrimSpace(locale));
  // Only ca, en and es are accepted, after trimming and lower-casing.
  if (l != "ca" && l != "en" && l != "es") return Fail("supported locale required");
  return std::pair{*e, l};
}

Status JoinWaitlist(db::Querier& q, std::string_view email, std::string_view locale, Time consentAt) {
  auto norm = NormalizeWaitlistEntry(email, locale);
  if (!norm) return Fail(norm.error());
  const Time now = Time::Now();
  // A zero consent time counts as consent given now.
  if (consentAt.IsZero()) consentAt = now;
  // A repeat sign-up for the same address updates consent, locale and updated_at, and keeps the
  // first id and created_at.
  auto n = q.Exec(
      "INSERT INTO \"waitlist_entries\" (\"id\", \"email\", \"locale\", \"consent_at\", \"created_at\", "
      "\"updated_at\") "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (\"email\") DO UPDATE SET \"consent_at\" = excluded.\"consent_at\", "
      "\"locale\" = excluded.\"locale\", \"updated_at\" = excluded.\"updated_at\"",
      {NewUUID(), norm->first, norm->second, consentAt, now, now});
  if (!n) return Fail(n.error());
  return {};
}

}  // namespace korvel::server
