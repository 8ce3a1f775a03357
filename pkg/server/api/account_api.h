// The end-user account API (served only by the public account listener)
// and the waitlist (served by both listeners).
//
// The identity providers, Apple's token endpoints, the mail relay and the
// waitlist forwarding target are reached through the hooks below, which
// start-up fills from the configured clients; an absent hook is "not
// configured". Handlers never show a cause to the client: each refusal has
// its fixed status and message, and only the causes named in the code
// (mail delivery, Apple revocations) are logged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/server/accounts.h"
#include "pkg/server/api/mux.h"

namespace korvel::api {

class RESTServer;

struct AppleTokenHooks {
  // Exchanges an authorization code: (refresh token, subject).
  std::function<Result<std::pair<std::string, std::string>>(const std::string& code)> exchange;
  std::function<Status(const std::string& accountID, const std::string& subject, const std::string& refreshToken)>
      store;
  std::function<Status(const std::string& refreshToken)> revoke;
  std::function<Status(const std::string& accountID)> revokeForAccount;
};

struct AccountHooks {
  // Verify(provider, id token, nonce); null when no provider is configured.
  std::function<Result<server::ExternalIdentity>(const std::string& provider, const std::string& idToken,
                                                 const std::string& nonce)>
      verify;
  std::shared_ptr<const AppleTokenHooks> apple;  // null: Apple sign-in not fully configured
  // SendOTP(recipient, code); null: e-mail sign-in not configured.
  std::function<Status(const std::string& to, const std::string& code)> sendOTP;
  // The review address and its fixed code; effective only when both are set
  // and the code is six digits.
  std::string reviewEmail, reviewOTP;
  // Forwards a normalised waitlist entry; null: entries are stored here.
  std::function<Status(const std::string& email, const std::string& locale)> forwardWaitlist;
};

// The review settings as read from KORVEL_REVIEW_EMAIL and KORVEL_REVIEW_OTP:
// the address normalised (dropped when invalid), the code trimmed.
std::pair<std::string, std::string> ReviewSettingsFromEnv();

// Mounts the account routes on the public table and the waitlist on both.
void MountAccountRoutes(RESTServer& rest, Mux& publicTable, Mux& root, std::shared_ptr<const AccountHooks> hooks);

}  // namespace korvel::api
