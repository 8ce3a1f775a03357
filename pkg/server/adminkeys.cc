/*
 * Manages admin API keys, stored only as the SHA-256 hex of each key, with an ID taken from that
 * hash's first 16 characters. EnsureAdminKey either registers a configured key or, when the table
 * is empty, generates one and hands back its plaintext once; CreateAdminKey always generates.
 * LookupAdminKey hashes the presented key, compares it with every stored hash and then stamps the
 * match's last use. RevokeAdminKey refuses to remove the final key.
 */
#include "pkg/server/adminkeys.h"

#include <mutex>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/json/json.h"

namespace korvel::server {

const Sentinel ErrAdminKeyTooShort("server: admin key is too short");
const Sentinel ErrLastAdminKey("server: refusing to revoke the last admin key");

json::Record AdminKeyInfo::ToJSON() const {
  json::Record r;
  r["id"] = id;
  r["label"] = label;
  r["created_at"] = json::TimeText(created_at);
  r["last_used_at"] = json::TimeText(last_used_at);
  return r;
}

AdminKeyInfo SafeInfo(const AdminKeyModel& m) { return {m.ID, m.Label, m.CreatedAt, m.LastUsedAt}; }

// Length is counted in bytes, so a 31-character key fails with a message quoting 31 and 32.
Status CheckAdminKeyStrength(const std::string& key) {
  if (key.size() >= kMinAdminKeyLength) return {};
  return Fail(Error::Tagged(ErrAdminKeyTooShort,
                            fmt::format("{}: got {} characters, need at least {} — generate one with `openssl rand "
                                        "-hex 32`",
                                        ErrAdminKeyTooShort.text, key.size(), kMinAdminKeyLength)));
}

std::string hashAdminKey(const std::string& key) { return Sha256Hex(key); }

Result<std::string> GenerateAdminKey() {
  auto k = RandomHex32();
  if (!k) return Fail(Error::Wrap("server: generate admin key", k.error()));
  return k;
}

namespace {
AdminKeyModel NewRecord(const std::string& hash, const std::string& label) {
  AdminKeyModel m;
  m.ID = hash.substr(0, 16);
  m.KeyHash = hash;
  m.Label = label;
  m.CreatedAt = Time::Now();
  return m;
}
}  // namespace

// A configured key is length-checked and inserted only if its hash is not already stored, so
// restarting with the same key adds nothing and returns empty. Without one, a key is generated
// only when the table holds no keys at all.
Result<std::string> EnsureAdminKey(db::Db& db, const std::string& configured, const std::string& label) {
  std::string key, plaintext;
  if (!configured.empty()) {
    if (auto st = CheckAdminKeyStrength(configured); !st) return Fail(st.error());
    key = configured;
  } else {
    auto n = db::Count<AdminKeyModel>(db);
    if (!n) return Fail(n.error());
    if (*n > 0) return std::string();
    auto g = GenerateAdminKey();
    if (!g) return Fail(g.error());
    key = plaintext = *g;
  }
  std::string hash = hashAdminKey(key);
  auto existing = db::First<AdminKeyModel>(db, "\"key_hash\" = ?", {hash});
  if (existing) return std::string();
  // Any error other than not-found stops here before inserting.
  if (!db::IsNotFound(existing.error())) return Fail(existing.error());
  AdminKeyModel rec = NewRecord(hash, label);
  if (auto st = db::Insert(db, rec); !st) return Fail(st.error());
  // Once a new bootstrap key is stored, every other bootstrap row is deleted, so changing the
  // configured bootstrap key replaces the old one rather than adding to it.
  if (label == "bootstrap") {
    auto del = db.Exec("DELETE FROM \"admin_key_models\" WHERE \"label\" = ? AND \"key_hash\" <> ?",
                       {std::string("bootstrap"), hash});
    if (!del) return Fail(del.error());
  }
  // plaintext stays empty for a configured key, so only a generated key is ever returned.
  return plaintext;
}

Result<std::pair<std::string, AdminKeyInfo>> CreateAdminKey(db::Db& db, const std::string& label) {
  auto key = GenerateAdminKey();
  if (!key) return Fail(key.error());
  // An empty label is stored as "admin".
  AdminKeyModel rec = NewRecord(hashAdminKey(*key), label.empty() ? "admin" : label);
  if (auto st = db::Insert(db, rec); !st) return Fail(st.error());
  return std::make_pair(*key, SafeInfo(rec));
}

std::pair<std::string, bool> MatchAdminKey(db::Db& db, const std::string& presented) {
  auto m = LookupAdminKey(db, presented);
  if (!m || !*m) return {"", false};
  return {**m, true};
}

Result<std::optional<std::string>> LookupAdminKey(db::Db& db, const std::string& presented) {
  // An empty key matches nothing and reads no records.
  if (presented.empty()) return std::optional<std::string>();
  std::string hash = hashAdminKey(presented);
  auto all = db::Find<AdminKeyModel>(db);
  if (!all) return Fail(Error::Wrap("server: look up admin keys", all.error()));
  bool matched = false;
  std::string id;
  // Visit every record so the time taken does not depend on which one matches.
  for (const auto& k : *all) {
    if (ConstantTimeEqual(k.KeyHash, hash)) {
      matched = true;
      id = k.ID;
    }
  }
  if (!matched) return std::optional<std::string>();
  (void)db.Exec("UPDATE \"admin_key_models\" SET \"last_used_at\" = ? WHERE \"id\" = ?", {Time::Now(), id});
  return std::optional<std::string>(id);
}

Result<std::vector<AdminKeyInfo>> ListAdminKeys(db::Db& db) {
  auto all = db::Find<AdminKeyModel>(db, "", {}, "\"created_at\" ASC");
  if (!all) return Fail(all.error());
  std::vector<AdminKeyInfo> out;
  for (const auto& k : *all) out.push_back(SafeInfo(k));
  return out;
}

Status RevokeAdminKey(db::Db& db, const std::string& id) {
  // Serialised within the process so two revocations cannot together remove
  // the last two keys; across processes the count-and-delete runs in one
  // transaction.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // The count comes before the delete, so with one key left even an unknown ID gets
  // ErrLastAdminKey rather than not-found.
  return db.Tx([&](db::Querier& q) -> Status {
    auto n = db::Count<AdminKeyModel>(q);
    if (!n) return Fail(n.error());
    if (*n <= 1) return Fail(ErrLastAdminKey);
    auto del = q.Exec("DELETE FROM \"admin_key_models\" WHERE \"id\" = ?", {id});
    if (!del) return Fail(del.error());
    if (*del == 0) return Fail(db::ErrNotFound);
    return {};
  });
}

// A failed count reads as zero keys.
int64_t AdminKeyCount(db::Db& db) {
  auto n = db::Count<AdminKeyModel>(db);
  return n ? *n : 0;
}

}  // namespace korvel::server
