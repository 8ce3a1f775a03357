#include "pkg/server/operators.h"

#include <argon2.h>

#include <algorithm>
#include <semaphore>
#include <thread>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/server/control.h"

namespace korvel::server {

const Sentinel ErrOperatorInvalid("operator: invalid");
const Sentinel ErrOperatorUsernameTaken("operator: username already exists");
const Sentinel ErrOperatorNotFound("operator: not found");
const Sentinel ErrOperatorBadCredentials("operator: invalid credentials");
const Sentinel ErrOperatorShortPassword("operator: password must be at least 12 characters");
const Sentinel ErrOperatorLastOwner("operator: refusing to remove the last owner");
const Sentinel ErrOperatorForeignSeal("operator: TOTP secret is sealed with a key this server does not have");

namespace {

constexpr uint32_t kArgon2Version = 19;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr uint32_t kMaxMemoryKiB = 1048576;
// Any text that is nobody's password: failed sign-ins for unknown names are
// verified against its hash so that they cost as much as a wrong password.
constexpr std::string_view kDummyPassword = "korvel-operator-placeholder-not-a-password";

[[noreturn]] void fatal(const std::string& line) {
  LogLine(line);
  std::fflush(stderr);
  std::abort();
}

// Standard Base64 without padding.
std::string base64RawStd(std::string_view b) {
  std::string s = Base64Encode(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::optional<std::string> decodeBase64RawStd(std::string_view s) {
  if (s.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(s);
  if (padded.size() % 4 == 1) return std::nullopt;
  while (padded.size() % 4) padded += '=';
  return Base64Decode(padded);
}

// Each hash takes its memory cost (64 MiB by default) for as long as it
// runs, so a burst of sign-ins must not run them all at once: at most one
// per processor core hashes, the others wait their turn.
std::counting_semaphore<256>& hashSlots() {
  static std::counting_semaphore<256> slots(
      static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 256u)));
  return slots;
}

// Argon2id, version 19. False when the library refuses the parameters.
bool argon2id(std::string_view password, std::string_view salt, uint32_t time, uint32_t memory, uint32_t threads,
              std::string& out) {
  hashSlots().acquire();
  struct Release {
    ~Release() { hashSlots().release(); }
  } release;
  int rc = argon2id_hash_raw(time, memory, threads, password.data(), password.size(), salt.data(), salt.size(),
                             out.data(), out.size());
  return rc == ARGON2_OK;
}

// A decimal field of the encoded hash: digits only, within range.
bool parseDecimal(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

bool parsePrefixed(std::string_view field, std::string_view prefix, uint64_t max, uint64_t& out) {
  if (!HasPrefix(field, prefix)) return false;
  return parseDecimal(field.substr(prefix.size()), max, out);
}

constexpr const char* kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::optional<std::string> base32DecodeRaw(std::string_view in) {
  size_t rem = in.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Go's url.PathEscape / url.QueryEscape, which authenticator apps expect.
std::string escape(std::string_view s, bool query) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~';
    if (!query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) keep = true;
    if (keep) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class AESGCM final : public AEAD {
 public:
  explicit AESGCM(std::string key) : key_(std::move(key)) {}
  size_t NonceSize() const override { return 12; }
  size_t Overhead() const override { return 16; }

  Result<std::string> Seal(std::string_view nonce, std::string_view plaintext) const override {
    if (nonce.size() != NonceSize()) return Fail("aes-gcm: incorrect nonce length");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return Fail("aes-gcm: cannot allocate cipher context");
    std::string out(plaintext.size() + Overhead(), '\0');
    int len = 0, fin = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(Overhead()), o + len + fin) != 1)
      return Fail("aes-gcm: seal failed");
    out.resize(static_cast<size_t>(len + fin) + Overhead());
    return out;
  }

  Result<std::string> Open(std::string_view nonce, std::string_view sealed) const override {
    if (nonce.size() != NonceSize()) return Fail("aes-gcm: incorrect nonce length");
    if (sealed.size() < Overhead()) return Fail("aes-gcm: message authentication failed");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return Fail("aes-gcm: cannot allocate cipher context");
    size_t n = sealed.size() - Overhead();
    std::string tag(sealed.substr(n));
    std::string out(n + 1, '\0');  // never a zero-length buffer
    int len = 0, fin = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                          static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1)
      return Fail("aes-gcm: message authentication failed");
    out.resize(static_cast<size_t>(len + fin));
    return out;
  }

 private:
  std::string key_;
};

// The one record matching `where`, or ErrNotFound. Unlike db::First it does
// not make the database layer log the miss: unknown names and tokens are an
// everyday outcome here (and the operator command's standard output is for
// its results only).
template <class R>
Result<R> lookup(db::Querier& q, std::string_view where, const db::Params& p) {
  auto rows = db::Find<R>(q, where, p, "", 1);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(db::ErrNotFound);
  return std::move(rows->front());
}

bool validRole(std::string_view role) {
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
  r["sessions"] = sessions;
  return r;
}

OperatorInfo OperatorInfoOf(const OperatorAccount& a, int64_t sessions) {
  return {a.ID, a.Username, a.Role, a.PasswordChangeRequired, a.CreatedAt, a.LastLoginAt, sessions};
}

// ---------------------------------------------------------------------------
// Sealer, usernames, passwords, TOTP

Result<std::shared_ptr<const AEAD>> NewAccountTokenSealer(std::string_view keyText) {
  auto key = Base64URLDecodeRaw(TrimSpace(keyText));
  if (!key || key->size() != 32) return Fail("account token key must be 32 bytes encoded as unpadded base64url");
  return std::shared_ptr<const AEAD>(std::make_shared<AESGCM>(std::move(*key)));
}

Result<std::string> NormalizeOperatorUsername(std::string_view in) {
  static const std::regex re("^[a-z0-9][a-z0-9._@+-]{0,63}$");
  std::string u = ToLower(TrimSpace(in));
  if (!std::regex_match(u, re))
    return Fail(Error::Sentinelf(ErrOperatorInvalid, "username must be 1-64 characters of a-z, 0-9, . _ @ + -"));
  return u;
}

std::string hashOperatorPassword(std::string_view password, OperatorPasswordCost cost) {
  auto salt = RandomBytes(kSaltBytes);
  if (!salt) fatal("operator: cannot read random salt: " + salt.error().message());
  std::string key(kKeyBytes, '\0');
  if (!argon2id(password, *salt, cost.Time, cost.Memory, cost.Threads, key))
    fatal(fmt::format("operator: argon2id refused the password cost m={},t={},p={}", cost.Memory, cost.Time,
                      cost.Threads));
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kArgon2Version, cost.Memory, cost.Time, cost.Threads,
                     base64RawStd(*salt), base64RawStd(key));
}

bool verifyOperatorPassword(std::string_view encoded, std::string_view password) {
  auto parts = Split(encoded, "$");
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") return false;
  uint64_t version = 0;
  if (!parsePrefixed(parts[2], "v=", UINT32_MAX, version) || version != kArgon2Version) return false;
  auto params = Split(parts[3], ",");
  if (params.size() != 3) return false;
  uint64_t memory = 0, time = 0, threads = 0;
  if (!parsePrefixed(params[0], "m=", UINT32_MAX, memory) || !parsePrefixed(params[1], "t=", UINT32_MAX, time) ||
      !parsePrefixed(params[2], "p=", UINT8_MAX, threads))
    return false;
  if (memory < 1 || memory > kMaxMemoryKiB || time < 1 || threads < 1) return false;
  auto salt = decodeBase64RawStd(parts[4]);
  auto stored = decodeBase64RawStd(parts[5]);
  if (!salt || !stored || salt->empty() || stored->empty()) return false;
  std::string derived(stored->size(), '\0');
  if (!argon2id(password, *salt, static_cast<uint32_t>(time), static_cast<uint32_t>(memory),
                static_cast<uint32_t>(threads), derived))
    return false;
  return ConstantTimeEqual(derived, *stored);
}

Result<std::string> generateOperatorPassword() {
  auto b = RandomBytes(18);
  if (!b) return Fail(Error::Wrap("operator: generate password", b.error()));
  return Base64URLEncodeRaw(*b);
}

std::string Base32EncodeRaw(std::string_view bytes) {
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kBase32Alphabet[(acc << (5 - bits)) & 31];
  return out;
}

Result<std::string> GenerateTOTPSecret() {
  auto b = RandomBytes(20);
  if (!b) return Fail(Error::Wrap("operator: generate TOTP secret", b.error()));
  return Base32EncodeRaw(*b);
}

Result<std::string> decodeTOTPSecret(std::string_view secret) {
  std::string s = TrimSpace(secret);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  while (!s.empty() && s.back() == '=') s.pop_back();
  auto key = base32DecodeRaw(s);
  if (!key || key->empty()) return Fail("operator: TOTP secret is not base32");
  return *key;
}

std::string totpCodeForStep(std::string_view key, int64_t step) {
  unsigned char counter[8];
  auto u = static_cast<uint64_t>(step);
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(u & 0xFF);
    u >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac, &macLen);
  unsigned offset = mac[macLen - 1] & 0x0F;
  uint32_t v = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
               (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  return fmt::format("{:06d}", v % 1000000);
}

std::pair<int64_t, bool> matchTOTP(std::string_view secret, std::string_view code, Time t) {
  auto key = decodeTOTPSecret(secret);
  if (!key) return {0, false};
  int64_t unix = t.Unix();
  int64_t T = unix >= 0 ? unix / 30 : -((-unix + 29) / 30);
  int64_t step = 0;
  bool matched = false;
  // Every candidate is computed and compared so that the time taken does not
  // depend on which one matches.
  for (int64_t s = T - 1; s <= T + 1; ++s) {
    if (ConstantTimeEqual(totpCodeForStep(*key, s), code)) {
      step = s;
      matched = true;
    }
  }
  return {step, matched};
}

std::string OTPAuthURI(std::string_view issuer, std::string_view username, std::string_view secret) {
  return fmt::format("otpauth://totp/{}:{}?algorithm=SHA1&digits=6&issuer={}&period=30&secret={}",
                     escape(issuer, false), escape(username, false), escape(issuer, true), escape(secret, true));
}

// ---------------------------------------------------------------------------
// Service

Result<std::shared_ptr<OperatorService>> OperatorService::NewOperatorServiceWithKey(std::shared_ptr<db::Db> db,
                                                                                    std::string_view keyText) {
  std::shared_ptr<const AEAD> sealer;
  if (!TrimSpace(keyText).empty()) {
    auto s = NewAccountTokenSealer(keyText);
    if (!s) return Fail(s.error());
    sealer = *s;
  }
  return std::make_shared<OperatorService>(std::move(db), std::move(sealer));
}

OperatorService::OperatorService(std::shared_ptr<db::Db> db, std::shared_ptr<const AEAD> sealer)
    : db_(std::move(db)), sealer_(std::move(sealer)), clock_([] { return Time::Now(); }) {
  SetPasswordCost(kDefaultOperatorPasswordCost.Time, kDefaultOperatorPasswordCost.Memory,
                  kDefaultOperatorPasswordCost.Threads);
}

void OperatorService::SetPasswordCost(uint32_t time, uint32_t memory, uint8_t threads) {
  if (time == 0 || memory == 0 || threads == 0) {
    time = kDefaultOperatorPasswordCost.Time;
    memory = kDefaultOperatorPasswordCost.Memory;
    threads = kDefaultOperatorPasswordCost.Threads;
  }
  // Argon2id needs at least 8 KiB per lane; asking for less would make every
  // hash fail, so the smallest workable memory is used instead.
  memory = std::max<uint32_t>(memory, 8u * threads);
  cost_ = {time, memory, threads};
  dummyHash_ = hashOperatorPassword(kDummyPassword, cost_);
}

Result<std::string> OperatorService::sealSecret(std::string_view secret) const {
  if (!sealer_) return std::string(secret);
  auto nonce = RandomBytes(sealer_->NonceSize());
  if (!nonce) return Fail(Error::Wrap("operator: seal TOTP secret", nonce.error()));
  auto sealed = sealer_->Seal(*nonce, secret);
  if (!sealed) return Fail(Error::Wrap("operator: seal TOTP secret", sealed.error()));
  return std::string(kSealedSecretPrefix) + Base64URLEncodeRaw(*nonce + *sealed);
}

Result<std::string> OperatorService::openSecret(std::string_view stored) const {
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
  auto password = generateOperatorPassword();
  if (!password) return Fail(password.error());
  auto secret = GenerateTOTPSecret();
  if (!secret) return Fail(secret.error());
  auto sealed = sealSecret(*secret);
  if (!sealed) return Fail(sealed.error());

  OperatorAccount a;
  a.ID = NewUUID();
  a.Username = *username;
  a.PasswordHash = hashOperatorPassword(*password, cost_);
  a.TOTPSecret = *sealed;
  a.Role = std::string(role);
  a.CreatedAt = now();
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
  return OperatorCredentials{OperatorInfoOf(a, 0), *password, *secret,
                             OTPAuthURI(kOperatorIssuer, a.Username, *secret)};
}

Result<OperatorAccount> OperatorService::FindOperator(std::string_view usernameIn) const {
  auto username = NormalizeOperatorUsername(usernameIn);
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
  Time t = now();
  std::vector<OperatorInfo> out;
  out.reserve(all->size());
  for (const auto& a : *all) {
    auto n = db::Count<OperatorSession>(*db_, "\"operator_id\" = ? AND \"expires_at\" > ?", {a.ID, t});
    if (!n) return Fail(n.error());
    out.push_back(OperatorInfoOf(a, *n));
  }
  return out;
}

Result<OperatorAccount> OperatorService::Authenticate(std::string_view usernameIn, std::string_view password,
                                                      std::string_view code) const {
  Time t = now();
  auto username = NormalizeOperatorUsername(usernameIn);
  if (!username) {
    (void)verifyOperatorPassword(dummyHash_, password);
    return Fail(ErrOperatorBadCredentials);
  }
  auto found = lookup<OperatorAccount>(*db_, "\"username\" = ?", {*username});
  if (!found) {
    if (!db::IsNotFound(found.error())) return Fail(found.error());
    (void)verifyOperatorPassword(dummyHash_, password);
    return Fail(ErrOperatorBadCredentials);
  }
  OperatorAccount a = *found;
  if (!verifyOperatorPassword(a.PasswordHash, password)) return Fail(ErrOperatorBadCredentials);
  auto secret = openSecret(a.TOTPSecret);
  if (!secret) return Fail(secret.error());
  auto [step, matched] = matchTOTP(*secret, TrimSpace(code), t);
  if (!matched || step <= a.LastTOTPStep) return Fail(ErrOperatorBadCredentials);
  // The condition on the stored step makes a code good for one sign-in even
  // when two arrive at once.
  auto n = db_->Exec(
      "UPDATE \"operator_accounts\" SET \"last_totp_step\" = ?, \"last_login_at\" = ? WHERE \"id\" = ? AND "
      "\"last_totp_step\" < ?",
      {step, t, a.ID, step});
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrOperatorBadCredentials);
  a.LastTOTPStep = step;
  a.LastLoginAt = t;
  return a;
}

Result<std::pair<std::string, OperatorSession>> OperatorService::CreateSession(const std::string& operatorID) const {
  auto b = RandomBytes(32);
  if (!b) return Fail(Error::Wrap("operator: generate session token", b.error()));
  std::string token = Base64URLEncodeRaw(*b);
  Time t = now();
  OperatorSession s;
  s.ID = NewUUID();
  s.OperatorID = operatorID;
  s.TokenHash = HashSessionToken(token);
  s.ExpiresAt = t.Add(kOperatorSessionTTL);
  s.CreatedAt = t;
  if (auto st = db::Insert(*db_, s); !st) return Fail(st.error());
  return std::make_pair(std::move(token), std::move(s));
}

Result<std::pair<OperatorAccount, OperatorSession>> OperatorService::SessionOperator(const std::string& token) const {
  if (TrimSpace(token).empty()) return Fail(ErrOperatorBadCredentials);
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
  auto n = db_->Exec("DELETE FROM \"operator_sessions\" WHERE \"id\" = ?", {sessionID});
  if (!n) return Fail(n.error());
  return {};
}

Status OperatorService::ChangePassword(const std::string& operatorID, std::string_view currentPassword,
                                       std::string_view newPassword, const std::string& keepSessionID) const {
  if (newPassword.size() < kMinOperatorPasswordLength) return Fail(ErrOperatorShortPassword);
  auto a = lookup<OperatorAccount>(*db_, "\"id\" = ?", {operatorID});
  if (!a) {
    if (db::IsNotFound(a.error())) return Fail(ErrOperatorNotFound);
    return Fail(a.error());
  }
  if (!verifyOperatorPassword(a->PasswordHash, currentPassword)) return Fail(ErrOperatorBadCredentials);
  // Hashed before the transaction: no write lock is held for an Argon2 run.
  std::string hash = hashOperatorPassword(newPassword, cost_);
  return db_->Tx([&](db::Querier& q) -> Status {
    auto n = q.Exec(
        "UPDATE \"operator_accounts\" SET \"password_hash\" = ?, \"password_change_required\" = ? WHERE \"id\" = ?",
        {hash, false, operatorID});
    if (!n) return Fail(n.error());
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
  auto a = lookup<OperatorAccount>(*db_, "\"id\" = ?", {operatorID});
  if (!a) {
    if (db::IsNotFound(a.error())) return Fail(ErrOperatorNotFound);
    return Fail(a.error());
  }
  auto password = generateOperatorPassword();
  if (!password) return Fail(password.error());
  std::string hash = hashOperatorPassword(*password, cost_);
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
          {hash, true, sealed, int64_t{0}, operatorID});
    else
      n = q.Exec(
          "UPDATE \"operator_accounts\" SET \"password_hash\" = ?, \"password_change_required\" = ? WHERE \"id\" = ?",
          {hash, true, operatorID});
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrOperatorNotFound);
    auto d = q.Exec("DELETE FROM \"operator_sessions\" WHERE \"operator_id\" = ?", {operatorID});
    if (!d) return Fail(d.error());
    return {};
  });
  if (!st) return Fail(st.error());
  a->PasswordHash = hash;
  a->PasswordChangeRequired = true;
  if (replaceAuthenticator) {
    a->TOTPSecret = sealed;
    a->LastTOTPStep = 0;
  }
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
      for (const auto& row : *owners) stillOwner = stillOwner || row.Text(0) == operatorID;
      if (!stillOwner) return Fail(ErrOperatorNotFound);
      if (owners->size() <= 1) return Fail(ErrOperatorLastOwner);
    }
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
  return n ? *n : 0;
}

Result<int64_t> DeleteExpiredOperatorSessions(db::Querier& db) {
  return db.Exec("DELETE FROM \"operator_sessions\" WHERE \"expires_at\" <= ?", {Time::Now()});
}

void OperatorSessionJanitorRound(db::Querier& db) {
  auto n = DeleteExpiredOperatorSessions(db);
  if (!n)
    Logf("Failed to delete expired operator sessions: {}", n.error().message());
  else if (*n > 0)
    Logf("Deleted {} expired operator session(s)", *n);
}

}  // namespace korvel::server
