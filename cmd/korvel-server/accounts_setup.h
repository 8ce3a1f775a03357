// Start-up of the end-user account side: waitlist forwarding, the identity
// token verifier, Apple's token handling and the mail relay, turned into
// the hooks the HTTP API calls. Each step fails with the exact text start-up
// ends with.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/db/db.h"
#include "pkg/server/api/account_api.h"

namespace korvel::cmd {

// KORVEL_WAITLIST_FORWARD_URL and KORVEL_WAITLIST_TLS_PIN: the forwarding
// hook, or null when no URL is set.
Result<std::function<Status(const std::string&, const std::string&)>> WaitlistForwarderFromEnv();

// KORVEL_GOOGLE_CLIENT_ID and KORVEL_APPLE_CLIENT_ID (with the provider
// endpoints): the verify hook, or null when no provider is configured.
std::function<Result<server::ExternalIdentity>(const std::string&, const std::string&, const std::string&)>
IdentityVerifierFromEnv();

// The Apple token handling when KORVEL_APPLE_TEAM_ID, KORVEL_APPLE_KEY_ID or
// KORVEL_APPLE_PRIVATE_KEY_FILE is set; null otherwise.
Result<std::shared_ptr<const api::AppleTokenHooks>> AppleTokensFromEnv(std::shared_ptr<db::Db> db,
                                                                       const std::string& accountTokenKey);

// The mail hook (null without KORVEL_SMTP_HOST and KORVEL_SMTP_USER).
std::function<Status(const std::string&, const std::string&)> MailFromEnv();

// The Apple client id read through its default (the mobile app's bundle id).
std::string AppleClientID();

}  // namespace korvel::cmd
