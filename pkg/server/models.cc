/*
 * Declares the table layout of each persisted record: every Schema() builds a db::Schema once,
 * mapping record fields to columns with primary, unique, index, not-null, default and size options
 * plus any extra named indexes. AllTables gathers those definitions in the order MigrateAll walks
 * them; MigrateAll creates or extends each table in turn, then backfills the verified flag of
 * older accounts. Table and column names follow from record and field names, so User becomes
 * users, NodeModel node_models and IPAddress ip_address, and unique or indexed columns get indexes
 * named idx_, table and column, such as idx_node_models_pub_key.
 */
#include "pkg/server/models.h"

namespace korvel::server {

using db::ColumnOpts;
using db::IndexDef;

// The schema is a function-local static, built on the first call and kept for the life of the
// process; the pointers AllTables stores into it stay valid for that reason. The same holds for
// every Schema() below.
const db::Schema<User>& User::Schema() {
  static const db::Schema<User> s("User", {
                                              {"ID", &User::ID, {.primary = true}},
                                              {"MeshID", &User::MeshID, {.index = true}},
                                              {"IsAdmin", &User::IsAdmin},
                                          });
  return s;
}

// KeyHash is unique, so a lookup by hash finds at most one key. Revoked is not null with a SQL
// default of false, which lets the column be added to a table that already has rows; those rows
// read back false. The User field maps to a column named user, a reserved word in PostgreSQL, so
// hand-written conditions must quote it as the tests do.
const db::Schema<PreAuthKey>& PreAuthKey::Schema() {
  static const db::Schema<PreAuthKey> s("PreAuthKey",
                                        {
                                            {"ID", &PreAuthKey::ID, {.primary = true}},
                                            {"KeyHash", &PreAuthKey::KeyHash, {.unique = true}},
                                            {"MeshID", &PreAuthKey::MeshID, {.index = true}},
                                            {"Reusable", &PreAuthKey::Reusable},
                                            {"Used", &PreAuthKey::Used},
                                            {"Expiration", &PreAuthKey::Expiration},
                                            {"Ephemeral", &PreAuthKey::Ephemeral},
                                            {"Revoked", &PreAuthKey::Revoked, {.notNull = true, .defaultSQL = "false"}},
                                            {"User", &PreAuthKey::User},
                                            {"Tags", &PreAuthKey::Tags},
                                        });
  return s;
}

// PubKey is unique, so one node key registers at most one node across all meshes; MachineKey,
// IPAddress and SessionTokenHash get plain indexes so lookups by those values avoid a scan.
const db::Schema<NodeModel>& NodeModel::Schema() {
  static const db::Schema<NodeModel> s(
      "NodeModel",
      {
          {"ID", &NodeModel::ID, {.primary = true}},
          {"MeshID", &NodeModel::MeshID, {.index = true}},
          {"PubKey", &NodeModel::PubKey, {.unique = true}},
          {"MachineKey", &NodeModel::MachineKey, {.index = true}},
          {"Hostname", &NodeModel::Hostname},
          {"OS", &NodeModel::OS},
          {"OSVersion", &NodeModel::OSVersion},
          {"IPAddress", &NodeModel::IPAddress, {.index = true}},
          {"Endpoints", &NodeModel::Endpoints},
          {"Approved", &NodeModel::Approved},
          {"LastSeen", &NodeModel::LastSeen},
          {"Ephemeral", &NodeModel::Ephemeral},
          {"KeyExpiry", &NodeModel::KeyExpiry},
          {"User", &NodeModel::User},
          {"Tags", &NodeModel::Tags},
          {"AuthKeyID", &NodeModel::AuthKeyID},
          {"SessionTokenHash", &NodeModel::SessionTokenHash, {.index = true}},
          {"AdvertisedRoutes", &NodeModel::AdvertisedRoutes},
          {"ApprovedRoutes", &NodeModel::ApprovedRoutes},
      },
      {IndexDef{"idx_node_mesh_ip", {"mesh_id", "ip_address"}, true, "ip_address <> ''"},
       // Every registration and rename asks whether a name is taken in the
       // mesh; without it that is a scan of the whole mesh.
       IndexDef{"idx_node_mesh_hostname", {"mesh_id", "hostname"}}});
  return s;
}

// MeshID is the primary key, so each mesh has at most one settings row.
const db::Schema<MeshSettings>& MeshSettings::Schema() {
  static const db::Schema<MeshSettings> s("MeshSettings", {
                                                              {"MeshID", &MeshSettings::MeshID, {.primary = true}},
                                                              {"RequireApproval", &MeshSettings::RequireApproval},
                                                              {"NodeKeyExpiryDays", &MeshSettings::NodeKeyExpiryDays},
                                                              {"PreAuthKeyMaxDays", &MeshSettings::PreAuthKeyMaxDays},
                                                              {"UpdatedAt", &MeshSettings::UpdatedAt},
                                                          });
  return s;
}

// Also keyed by MeshID: at most one stored policy per mesh, replaced rather than versioned.
const db::Schema<ACLPolicyModel>& ACLPolicyModel::Schema() {
  static const db::Schema<ACLPolicyModel> s("ACLPolicyModel",
                                            {
                                                {"MeshID", &ACLPolicyModel::MeshID, {.primary = true}},
                                                {"Policy", &ACLPolicyModel::Policy},
                                                {"UpdatedAt", &ACLPolicyModel::UpdatedAt},
                                            });
  return s;
}

// MeshID, CreatedAt and Action are each indexed, so the log can be filtered by mesh or action and
// ordered by time without a full scan.
const db::Schema<AuditEvent>& AuditEvent::Schema() {
  static const db::Schema<AuditEvent> s("AuditEvent", {
                                                          {"ID", &AuditEvent::ID, {.primary = true}},
                                                          {"MeshID", &AuditEvent::MeshID, {.index = true}},
                                                          {"CreatedAt", &AuditEvent::CreatedAt, {.index = true}},
                                                          {"Action", &AuditEvent::Action, {.index = true}},
                                                          {"Actor", &AuditEvent::Actor},
                                                          {"ClientIP", &AuditEvent::ClientIP},
                                                          {"Detail", &AuditEvent::Detail},
                                                          {"Success", &AuditEvent::Success},
                                                      });
  return s;
}

// The record holds a unique key hash, so a presented key is found by hashing it and looking the
// hash up.
const db::Schema<AdminKeyModel>& AdminKeyModel::Schema() {
  static const db::Schema<AdminKeyModel> s("AdminKeyModel", {
                                                                {"ID", &AdminKeyModel::ID, {.primary = true}},
                                                                {"KeyHash", &AdminKeyModel::KeyHash, {.unique = true}},
                                                                {"Label", &AdminKeyModel::Label},
                                                                {"CreatedAt", &AdminKeyModel::CreatedAt},
                                                                {"LastUsedAt", &AdminKeyModel::LastUsedAt},
                                                            });
  return s;
}

// One row per instance ID; Pin and LastSeen carry no index or constraint, so any query by them
// reads the whole table.
const db::Schema<ControlInstance>& ControlInstance::Schema() {
  static const db::Schema<ControlInstance> s("ControlInstance", {
                                                                    {"ID", &ControlInstance::ID, {.primary = true}},
                                                                    {"Pin", &ControlInstance::Pin},
                                                                    {"StartedAt", &ControlInstance::StartedAt},
                                                                    {"LastSeen", &ControlInstance::LastSeen},
                                                                });
  return s;
}

// Email is indexed but not unique, so several accounts may share an address; EmailVerified has no
// SQL default here and MigrateAll fills it for older rows.
const db::Schema<Account>& Account::Schema() {
  static const db::Schema<Account> s("Account", {
                                                    {"ID", &Account::ID, {.primary = true}},
                                                    {"MeshID", &Account::MeshID, {.index = true}},
                                                    {"Email", &Account::Email, {.index = true}},
                                                    {"DisplayName", &Account::DisplayName},
                                                    {"CreatedAt", &Account::CreatedAt},
                                                    {"UpdatedAt", &Account::UpdatedAt},
                                                    {"EmailVerified", &Account::EmailVerified},
                                                });
  return s;
}

// idx_provider_subject is unique over provider and subject together and, unlike idx_node_mesh_ip,
// has no row condition: a given subject of a provider can belong to at most one identity,
// whichever account holds it.
const db::Schema<AccountIdentity>& AccountIdentity::Schema() {
  static const db::Schema<AccountIdentity> s(
      "AccountIdentity",
      {
          {"ID", &AccountIdentity::ID, {.primary = true}},
          {"AccountID", &AccountIdentity::AccountID, {.notNull = true, .index = true}},
          {"Provider", &AccountIdentity::Provider, {.notNull = true}},
          {"Subject", &AccountIdentity::Subject, {.notNull = true}},
          {"CreatedAt", &AccountIdentity::CreatedAt},
          {"UpdatedAt", &AccountIdentity::UpdatedAt},
      },
      {IndexDef{"idx_provider_subject", {"provider", "subject"}, true, ""}});
  return s;
}

// TokenHash is unique, so a token hash identifies at most one session; ExpiresAt is indexed, so
// sessions can be selected by expiry without a scan.
const db::Schema<AccountSession>& AccountSession::Schema() {
  static const db::Schema<AccountSession> s(
      "AccountSession", {
                            {"ID", &AccountSession::ID, {.primary = true}},
                            {"AccountID", &AccountSession::AccountID, {.notNull = true, .index = true}},
                            {"TokenHash", &AccountSession::TokenHash, {.notNull = true, .unique = true}},
                            {"ExpiresAt", &AccountSession::ExpiresAt, {.notNull = true, .index = true}},
                            {"CreatedAt", &AccountSession::CreatedAt},
                        });
  return s;
}

// Keyed by AccountID, so each account has at most one preferences row.
const db::Schema<AccountPreferences>& AccountPreferences::Schema() {
  static const db::Schema<AccountPreferences> s("AccountPreferences",
                                                {
                                                    {"AccountID", &AccountPreferences::AccountID, {.primary = true}},
                                                    {"Locale", &AccountPreferences::Locale},
                                                    {"DeviceName", &AccountPreferences::DeviceName},
                                                    {"DefaultSSHUser", &AccountPreferences::DefaultSSHUser},
                                                    {"AutoConnect", &AccountPreferences::AutoConnect},
                                                    {"CreatedAt", &AccountPreferences::CreatedAt},
                                                    {"UpdatedAt", &AccountPreferences::UpdatedAt},
                                                });
  return s;
}

// Keyed by IdentityID: at most one stored token per identity, held in Ciphertext, which must not
// be null.
const db::Schema<AccountProviderToken>& AccountProviderToken::Schema() {
  static const db::Schema<AccountProviderToken> s(
      "AccountProviderToken", {
                                  {"IdentityID", &AccountProviderToken::IdentityID, {.primary = true}},
                                  {"Ciphertext", &AccountProviderToken::Ciphertext, {.notNull = true}},
                                  {"CreatedAt", &AccountProviderToken::CreatedAt},
                                  {"UpdatedAt", &AccountProviderToken::UpdatedAt},
                              });
  return s;
}

// Email is unique and declared with size 254, Locale with size 2; Email, Locale and ConsentAt must
// all be set.
const db::Schema<WaitlistEntry>& WaitlistEntry::Schema() {
  static const db::Schema<WaitlistEntry> s(
      "WaitlistEntry", {
                           {"ID", &WaitlistEntry::ID, {.primary = true}},
                           {"Email", &WaitlistEntry::Email, {.notNull = true, .unique = true, .size = 254}},
                           {"Locale", &WaitlistEntry::Locale, {.notNull = true, .size = 2}},
                           {"ConsentAt", &WaitlistEntry::ConsentAt, {.notNull = true}},
                           {"CreatedAt", &WaitlistEntry::CreatedAt},
                           {"UpdatedAt", &WaitlistEntry::UpdatedAt},
                       });
  return s;
}

// The only record here with an integer primary key, marked counter. Email is unique, so an address
// has at most one code row at a time, and Attempts starts at 0 through its SQL default.
const db::Schema<EmailOTP>& EmailOTP::Schema() {
  static const db::Schema<EmailOTP> s("EmailOTP",
                                      {
                                          {"ID", &EmailOTP::ID, {.primary = true, .counter = true}},
                                          {"Email", &EmailOTP::Email, {.notNull = true, .unique = true, .size = 254}},
                                          {"Code", &EmailOTP::Code, {.notNull = true}},
                                          {"Attempts", &EmailOTP::Attempts, {.notNull = true, .defaultSQL = "0"}},
                                          {"ExpiresAt", &EmailOTP::ExpiresAt, {.notNull = true}},
                                          {"CreatedAt", &EmailOTP::CreatedAt},
                                      });
  return s;
}

// Username is unique and declared with size 64; PasswordHash, TOTPSecret and Role must not be
// null, while LastLoginAt is a std::optional.
const db::Schema<OperatorAccount>& OperatorAccount::Schema() {
  static const db::Schema<OperatorAccount> s(
      "OperatorAccount", {
                             {"ID", &OperatorAccount::ID, {.primary = true}},
                             {"Username", &OperatorAccount::Username, {.notNull = true, .unique = true, .size = 64}},
                             {"PasswordHash", &OperatorAccount::PasswordHash, {.notNull = true}},
                             {"TOTPSecret", &OperatorAccount::TOTPSecret, {.notNull = true}},
                             {"Role", &OperatorAccount::Role, {.notNull = true}},
                             {"PasswordChangeRequired", &OperatorAccount::PasswordChangeRequired},
                             {"LastTOTPStep", &OperatorAccount::LastTOTPStep},
                             {"CreatedAt", &OperatorAccount::CreatedAt},
                             {"LastLoginAt", &OperatorAccount::LastLoginAt},
                         });
  return s;
}

// Same shape as AccountSession, tied to an operator instead of an account.
const db::Schema<OperatorSession>& OperatorSession::Schema() {
  static const db::Schema<OperatorSession> s(
      "OperatorSession", {
                             {"ID", &OperatorSession::ID, {.primary = true}},
                             {"OperatorID", &OperatorSession::OperatorID, {.notNull = true, .index = true}},
                             {"TokenHash", &OperatorSession::TokenHash, {.notNull = true, .unique = true}},
                             {"ExpiresAt", &OperatorSession::ExpiresAt, {.notNull = true, .index = true}},
                             {"CreatedAt", &OperatorSession::CreatedAt},
                         });
  return s;
}

// This order is the one MigrateAll follows and the schema test pins; it differs from the order of
// definitions above, ControlInstance coming last. A record left out of this list gets no table
// from MigrateAll.
const std::vector<const db::TableDef*>& AllTables() {
  static const std::vector<const db::TableDef*> all = {
      &User::Schema().def(),
      &PreAuthKey::Schema().def(),
      &NodeModel::Schema().def(),
      &MeshSettings::Schema().def(),
      &ACLPolicyModel::Schema().def(),
      &AuditEvent::Schema().def(),
      &AdminKeyModel::Schema().def(),
      &Account::Schema().def(),
      &AccountIdentity::Schema().def(),
      &AccountSession::Schema().def(),
      &AccountPreferences::Schema().def(),
      &AccountProviderToken::Schema().def(),
      &WaitlistEntry::Schema().def(),
      &EmailOTP::Schema().def(),
      &OperatorAccount::Schema().def(),
      &OperatorSession::Schema().def(),
      &ControlInstance::Schema().def(),
  };
  return all;
}

Status MigrateAll(db::Querier& q) {
  for (const auto* t : AllTables()) {
    // Returns the status of the first table whose migration fails; the tables after it are not
    // attempted.
    if (auto st = db::Migrate(q, *t); !st) return st;
  }
  // Accounts made before e-mail verification was recorded have it NULL. One
  // that signs in with e-mail codes has proved its address, so it keeps
  // receiving provider sign-ins through that address; the others stay
  // unlinkable, as nothing tells whether their address was verified.
  if (auto n =
          q.Exec("UPDATE \"accounts\" SET \"email_verified\" = ? WHERE \"email_verified\" IS NULL AND \"email\" <> '' "
                 "AND \"id\" IN (SELECT \"account_id\" FROM \"account_identities\" WHERE \"provider\" = 'email')",
                 {true});
      !n)
    return Fail(Error::Wrap("mark e-mail accounts verified", n.error()));
  return {};
}

}  // namespace korvel::server
