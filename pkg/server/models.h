// The persisted records of korvel-server. Field names are the record's own;
// table and column names follow from them by the naming rule. List-valued
// fields are comma-joined texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/db/record.h"

namespace korvel::server {

struct User {
  std::string ID;
  std::string MeshID;
  bool IsAdmin = false;
  static const db::Schema<User>& Schema();
};

struct PreAuthKey {
  std::string ID;
  std::string KeyHash;
  std::string MeshID;
  bool Reusable = false;
  bool Used = false;
  Time Expiration;
  bool Ephemeral = false;
  bool Revoked = false;
  std::string User;
  std::string Tags;
  static const db::Schema<PreAuthKey>& Schema();
};

struct NodeModel {
  std::string ID;
  std::string MeshID;
  std::string PubKey;
  std::string MachineKey;
  std::string Hostname;
  std::string OS;
  std::string OSVersion;
  std::string IPAddress;
  std::string Endpoints;
  bool Approved = false;
  Time LastSeen;
  bool Ephemeral = false;
  std::optional<Time> KeyExpiry;
  std::string User;
  std::string Tags;
  std::string AuthKeyID;
  std::string SessionTokenHash;
  std::string AdvertisedRoutes;
  std::string ApprovedRoutes;
  static const db::Schema<NodeModel>& Schema();
};

struct MeshSettings {
  std::string MeshID;
  bool RequireApproval = false;
  int64_t NodeKeyExpiryDays = 0;
  int64_t PreAuthKeyMaxDays = 0;
  Time UpdatedAt;
  static const db::Schema<MeshSettings>& Schema();
};

struct ACLPolicyModel {
  std::string MeshID;
  std::string Policy;
  Time UpdatedAt;
  static const db::Schema<ACLPolicyModel>& Schema();
};

struct AuditEvent {
  std::string ID;
  std::string MeshID;
  Time CreatedAt;
  std::string Action;
  std::string Actor;
  std::string ClientIP;
  std::string Detail;
  bool Success = false;
  static const db::Schema<AuditEvent>& Schema();
};

struct AdminKeyModel {
  std::string ID;
  std::string KeyHash;
  std::string Label;
  Time CreatedAt;
  Time LastUsedAt;
  static const db::Schema<AdminKeyModel>& Schema();
};

// One running control-plane instance on a shared database, and the TLS key
// pin it serves: instances compare pins at start, because nodes pinned to
// one refuse another that presents a different key.
struct ControlInstance {
  std::string ID;  // random per process start
  std::string Pin;
  Time StartedAt;
  Time LastSeen;
  static const db::Schema<ControlInstance>& Schema();
};

struct Account {
  std::string ID;
  std::string MeshID;
  std::string Email;
  std::string DisplayName;
  Time CreatedAt;
  Time UpdatedAt;
  // The e-mail was proven (a verified identity or an e-mail code): only
  // then may a later sign-in be linked to this account through it.
  bool EmailVerified = false;
  static const db::Schema<Account>& Schema();
};

struct AccountIdentity {
  std::string ID;
  std::string AccountID;
  std::string Provider;
  std::string Subject;
  Time CreatedAt;
  Time UpdatedAt;
  static const db::Schema<AccountIdentity>& Schema();
};

struct AccountSession {
  std::string ID;
  std::string AccountID;
  std::string TokenHash;
  Time ExpiresAt;
  Time CreatedAt;
  static const db::Schema<AccountSession>& Schema();
};

struct AccountPreferences {
  std::string AccountID;
  std::string Locale;
  std::string DeviceName;
  std::string DefaultSSHUser;
  bool AutoConnect = false;
  Time CreatedAt;
  Time UpdatedAt;
  static const db::Schema<AccountPreferences>& Schema();
};

struct AccountProviderToken {
  std::string IdentityID;
  std::string Ciphertext;
  Time CreatedAt;
  Time UpdatedAt;
  static const db::Schema<AccountProviderToken>& Schema();
};

struct WaitlistEntry {
  std::string ID;
  std::string Email;
  std::string Locale;
  Time ConsentAt;
  Time CreatedAt;
  Time UpdatedAt;
  static const db::Schema<WaitlistEntry>& Schema();
};

struct EmailOTP {
  int64_t ID = 0;
  std::string Email;
  std::string Code;
  int64_t Attempts = 0;
  Time ExpiresAt;
  Time CreatedAt;
  static const db::Schema<EmailOTP>& Schema();
};

struct OperatorAccount {
  std::string ID;
  std::string Username;
  std::string PasswordHash;
  std::string TOTPSecret;
  std::string Role;
  bool PasswordChangeRequired = false;
  int64_t LastTOTPStep = 0;
  Time CreatedAt;
  std::optional<Time> LastLoginAt;
  static const db::Schema<OperatorAccount>& Schema();
};

struct OperatorSession {
  std::string ID;
  std::string OperatorID;
  std::string TokenHash;
  Time ExpiresAt;
  Time CreatedAt;
  static const db::Schema<OperatorSession>& Schema();
};

// Every table, in migration order.
const std::vector<const db::TableDef*>& AllTables();

// Creates or extends every table, column and index; stops at the first
// failing record.
Status MigrateAll(db::Querier& q);

}  // namespace korvel::server
