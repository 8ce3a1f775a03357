/*
 * Issues and redeems pre-auth keys and manages the per-mesh settings that cap their lifetime.
 * Issuing loads the mesh settings (defaults when none are stored) and turns the requested days
 * into a lifetime. It then checks the requested tags against the policy's tag owners and the tags
 * already on the mesh's nodes. Only the SHA-256 hash of a random key is stored, and the plain key
 * is returned once. Redemption hashes the presented key, finds the row and rejects revoked,
 * expired or spent keys; a single-use key is spent by a conditional UPDATE, so concurrent
 * redeemers race and one wins.
 */
#include "pkg/server/authkeys.h"

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/server/status.h"
#include "pkg/json/json.h"

namespace korvel::server {

using rpc::Code;

const Sentinel ErrInvalidPreAuthKeyRequest("invalid pre-auth key request");
const Sentinel ErrInvalidMeshSettings("invalid mesh settings");
const Sentinel ErrKeyWouldBeSpent("the pre-auth key is single-use: redeem it first");

// Accepts 1 to 128 characters: the first a letter or digit, the rest letters, digits or one of . _
// @ -. For example ".dot" fails on its first character and 129 letters fail on length.
bool ValidMeshID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Plain ASCII ranges, so letters outside A-Z and a-z never count, whatever the locale.
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1))
    if (!alnum(c) && c != '.' && c != '_' && c != '@' && c != '-') return false;
  return true;
}

std::vector<std::string> splitTags(const std::string& text) { return SplitAndTrim(text); }

MeshSettings DefaultMeshSettings(const std::string& mesh) {
  MeshSettings s;
  s.MeshID = mesh;
  s.PreAuthKeyMaxDays = kDefaultPreAuthKeyMaxDays;
  return s;
}

// Checks run as mesh id, node key expiry, then pre-auth maximum, and only the first failure is
// reported. A node expiry of 0 means never, while the pre-auth maximum must be at least 1.
Status ValidateMeshSettings(const MeshSettings& s) {
  if (!ValidMeshID(s.MeshID))
    return Fail(Error::Sentinelf(ErrInvalidMeshSettings, fmt::format("mesh id {} is not valid", Quote(s.MeshID))));
  if (s.NodeKeyExpiryDays < 0 || s.NodeKeyExpiryDays > kMaxSettingDays)
    return Fail(Error::Sentinelf(
        ErrInvalidMeshSettings, fmt::format("node_key_expiry_days must be between 0 (never) and {}", kMaxSettingDays)));
  if (s.PreAuthKeyMaxDays < 1 || s.PreAuthKeyMaxDays > kMaxSettingDays)
    return Fail(Error::Sentinelf(ErrInvalidMeshSettings,
                                 fmt::format("pre_auth_key_max_days must be between 1 and {}", kMaxSettingDays)));
  return {};
}

Result<MeshSettings> LoadMeshSettings(db::Querier& q, const std::string& mesh) {
  auto s = db::First<MeshSettings>(q, "\"mesh_id\" = ?", {mesh});
  if (!s) {
    // A mesh with no stored row gets defaults rather than an error, so no settings need to exist
    // before keys are issued.
    if (db::IsNotFound(s.error())) return DefaultMeshSettings(mesh);
    return Fail(s.error());
  }
  // A stored non-positive maximum, which ValidateMeshSettings would refuse but a direct table
  // write can leave, reads as the default of 90.
  if (s->PreAuthKeyMaxDays <= 0) s->PreAuthKeyMaxDays = kDefaultPreAuthKeyMaxDays;
  return s;
}

Status SaveMeshSettings(db::Querier& q, MeshSettings s) {
  if (auto st = ValidateMeshSettings(s); !st) return st;
  // Stamped only after validation passes; a refused save returns before the database is touched.
  s.UpdatedAt = Time::Now();
  return db::Save(q, s);
}

std::optional<Time> NodeKeyExpiry(const MeshSettings& s, Time now) {
  // Zero or negative days mean node keys never expire; otherwise 30 days, for example, gives now
  // plus 720 hours.
  if (s.NodeKeyExpiryDays <= 0) return std::nullopt;
  return now.Add(std::chrono::hours(24) * s.NodeKeyExpiryDays);
}

// Zero requested days means the mesh maximum. With a maximum of 30, a request for 7 gives 168
// hours, 31 fails and 0 gives 720 hours; a non-positive stored maximum falls back to 90.
Result<Duration> PreAuthKeyLifetime(const MeshSettings& s, int64_t days) {
  int64_t max = s.PreAuthKeyMaxDays > 0 ? s.PreAuthKeyMaxDays : kDefaultPreAuthKeyMaxDays;
  if (days < 0) return Fail(Error::Sentinelf(ErrInvalidPreAuthKeyRequest, "expires_in_days must not be negative"));
  if (days == 0) days = max;
  if (days > max)
    return Fail(Error::Sentinelf(ErrInvalidPreAuthKeyRequest,
                                 fmt::format("expires_in_days {} exceeds this mesh's maximum of {}", days, max)));
  return std::chrono::duration_cast<Duration>(std::chrono::hours(24) * days);
}

json::Record MeshSettingsJSON(const MeshSettings& s) {
  json::Record r;
  r["mesh_id"] = s.MeshID;
  r["require_approval"] = s.RequireApproval;
  r["node_key_expiry_days"] = s.NodeKeyExpiryDays;
  r["pre_auth_key_max_days"] = s.PreAuthKeyMaxDays;
  r["updated_at"] = json::TimeText(s.UpdatedAt);
  return r;
}

std::string AuthService::GeneratePreAuthKey() {
  auto k = RandomHex32();
  if (!k) {
    // Handing out a predictable key would be worse than stopping.
    LogLine("fatal: the system's random source failed: " + k.error().message());
    std::abort();
  }
  return *k;
}

std::string AuthService::HashKey(const std::string& text) { return Sha256Hex(text); }

Result<std::vector<std::string>> AuthService::validateAutoTags(const std::string& mesh,
                                                               const std::vector<std::string>& requested) const {
  // Entries are trimmed and blanks dropped, with order and duplicates kept: {" tag:web ", "",
  // "tag:web"} becomes {"tag:web", "tag:web"}.
  std::vector<std::string> tags;
  for (const auto& t : requested) {
    std::string s = TrimSpace(t);
    if (!s.empty()) tags.push_back(std::move(s));
  }
  // With no tags left, neither the policy nor the node rows are read.
  if (tags.empty()) return tags;
  std::set<std::string> known;
  // A null loader is skipped and a nullopt result (no policy) adds nothing, but a loader error
  // fails the whole issue.
  if (tagOwners_) {
    auto owners = tagOwners_(*db_, mesh);
    if (!owners) return Fail(Error::Wrap("load mesh policy", owners.error()));
    if (*owners) known.insert((*owners)->begin(), (*owners)->end());
  }
  // Tags already carried by any node of the mesh also count as known, so a mesh without a policy
  // can issue keys for tags in use.
  auto rows = db_->Query("SELECT \"tags\" FROM \"node_models\" WHERE \"mesh_id\" = ? AND \"tags\" <> ''", {mesh});
  if (!rows) return Fail(Error::Wrap("load node tags", rows.error()));
  for (const auto& r : *rows)
    for (auto& t : splitTags(r.Text(0))) known.insert(t);
  // Form is checked before membership, so "web" or "tag:" fail as not being tags rather than as
  // unknown ones.
  for (const auto& t : tags) {
    if (!HasPrefix(t, "tag:") || t == "tag:")
      return Fail(Error::Sentinelf(ErrInvalidPreAuthKeyRequest,
                                   fmt::format("{} is not a tag; tags look like tag:name", Quote(t))));
    if (!known.count(t))
      return Fail(
          Error::Sentinelf(ErrInvalidPreAuthKeyRequest,
                           fmt::format("unknown tag {}: declare it in the policy's tagOwners first", Quote(t))));
  }
  return tags;
}

// Settings, lifetime and tags are checked in that order, so a bad lifetime is reported without
// reading the policy or the nodes. Nothing is stored unless all three pass.
Result<AuthService::Issued> AuthService::IssuePreAuthKey(const PreAuthKeySpec& spec) const {
  auto settings = LoadMeshSettings(*db_, spec.MeshID);
  if (!settings) return Fail(Error::Wrap("load mesh settings", settings.error()));
  auto life = PreAuthKeyLifetime(*settings, spec.ExpiresInDays);
  if (!life) return Fail(life.error());
  auto tags = validateAutoTags(spec.MeshID, spec.Tags);
  if (!tags) return Fail(tags.error());
  Issued out;
  out.key = GeneratePreAuthKey();
  std::string hash = HashKey(out.key);
  PreAuthKey& k = out.record;
  // The record ID is the first 16 hex characters of the hash, so listings and audit lines can name
  // the key without holding it.
  k.ID = hash.substr(0, 16);
  k.KeyHash = hash;
  k.MeshID = spec.MeshID;
  k.Reusable = spec.Reusable;
  k.Ephemeral = spec.Ephemeral;
  k.Expiration = Time::Now().Add(*life);
  k.User = TrimSpace(spec.User);
  // Stored comma-joined; splitTags takes them apart again on redemption.
  k.Tags = Join(*tags, ",");
  if (auto st = db::Insert(*db_, k); !st) return Fail(Error::Wrap("store pre-auth key", st.error()));
  return out;
}

Result<PreAuthGrant> AuthService::ValidatePreAuthKeyGrant(const std::string& key) const {
  return ValidatePreAuthKeyGrant(*db_, key);
}

namespace {
constexpr const char* kKeyByHash = "\"key_hash\" = ?";
}  // namespace

void AuthService::PrefetchGrant(db::Querier& q, const std::string& key) const {
  // An empty key is not announced, just as ValidatePreAuthKeyGrant rejects it before any lookup.
  if (!key.empty()) db::PrefetchFirst<PreAuthKey>(q, kKeyByHash, {HashKey(key)});
}

Result<PreAuthGrant> AuthService::ValidatePreAuthKeyGrant(db::Querier& q, const std::string& key, bool spend) const {
  // Every error here carries an rpc status code; an empty key is refused before hashing or any
  // lookup.
  if (key.empty()) return Fail(rpc::Status(Code::kUnauthenticated, "pre-auth key required"));
  std::string hash = HashKey(key);
  auto k = db::First<PreAuthKey>(q, kKeyByHash, {hash});
  if (!k) {
    if (db::IsNotFound(k.error())) return Fail(rpc::Status(Code::kUnauthenticated, "invalid pre-auth key"));
    // Any other database failure is reported as internal without detail, so it stays distinct from
    // an unknown key.
    return Fail(rpc::Status(Code::kInternal, "database error"));
  }
  // Revoked is checked first, then expiry, then use. A key that is both revoked and expired
  // reports revoked, and a zero Expiration never expires.
  if (k->Revoked) return Fail(rpc::Status(Code::kUnauthenticated, "pre-auth key revoked"));
  if (!k->Expiration.IsZero() && Time::Now() > k->Expiration)
    return Fail(rpc::Status(Code::kUnauthenticated, "pre-auth key expired"));
  if (!k->Reusable) {
    if (k->Used) return Fail(rpc::Status(Code::kUnauthenticated, "pre-auth key already used"));
    if (!spend) return Fail(ErrKeyWouldBeSpent);
    // The UPDATE only matches while used is still false, so of several concurrent redeemers
    // exactly one sees one affected row; the others get zero and are told the key was already
    // used. Revoked or expired keys return earlier and stay unused.
    auto n =
        q.Exec("UPDATE \"pre_auth_keys\" SET \"used\" = ? WHERE \"key_hash\" = ? AND \"used\" = ? AND \"reusable\" = ?",
               {true, hash, false, false});
    if (!n) return Fail(rpc::Status(Code::kInternal, "failed to update key status"));
    if (*n == 0) return Fail(rpc::Status(Code::kUnauthenticated, "pre-auth key already used"));
  }
  PreAuthGrant g;
  // A grant never makes its user an admin, whatever user text the key carries.
  g.User = server::User{.ID = k->User, .MeshID = k->MeshID, .IsAdmin = false};
  // The stored tags are split again here, so blank pieces in the column are dropped from the
  // grant.
  g.Tags = splitTags(k->Tags);
  g.Ephemeral = k->Ephemeral;
  g.KeyID = k->ID;
  return g;
}

Result<std::pair<std::string, std::vector<std::string>>> AuthService::ValidatePreAuthKey(const std::string& key) const {
  auto g = ValidatePreAuthKeyGrant(key);
  if (!g) return Fail(g.error());
  return std::make_pair(g->User.ID, g->Tags);
}

std::string describePreAuthKey(const PreAuthKey& k) {
  // User and Tags are quoted so that spaces or separators inside them cannot blur the fields of
  // the audit line.
  return fmt::format("key={} reusable={} ephemeral={} user={} tags={} expires={}", k.ID, k.Reusable, k.Ephemeral,
                     Quote(k.User), Quote(k.Tags), FormatRFC3339(k.Expiration));
}

}  // namespace korvel::server
