// Membership tokens: the control plane vouches that a node key belongs to a
// mesh, and the relay checks that offline with the shared relay secret.
//
//   "v1" . base64url-raw(mesh ID) . expiry (Unix seconds) . hex(HMAC-SHA256)
//
// The MAC covers the node key *text*, so a differently spelled encoding of
// the same key does not verify. This library has no Boost dependency so that
// korvel-server can link it on its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace korvel::relay {

extern const Sentinel ErrNoSecret;        // "relay: no membership secret configured"
extern const Sentinel ErrMalformedToken;  // "relay: malformed membership token"
extern const Sentinel ErrTokenMismatch;   // "relay: membership token does not verify"
extern const Sentinel ErrTokenExpired;    // "relay: membership token expired"

inline constexpr std::string_view kTokenVersion = "v1";
inline constexpr int64_t kTokenLifetimeSeconds = 24 * 60 * 60;

using Mac = std::array<uint8_t, 32>;

// HMAC-SHA256 under the secret over "2:v1", len:nodeKey, len:meshID and
// len:expiry (canonical decimal). The one routine both programs use.
Mac tokenMAC(std::string_view secret, std::string_view nodeKey, std::string_view meshID, int64_t expiry);

// A token for nodeKey in meshID valid until now + 24 h (whole seconds).
Result<std::string> MintMembershipToken(std::string_view secret, std::string_view nodeKey, std::string_view meshID,
                                        Time now);

// The mesh ID the token names, when it was minted under secret for nodeKey and
// its expiry second has not passed. An expired token fails with
// "relay: membership token expired at <RFC 3339 UTC>" matching ErrTokenExpired.
Result<std::string> VerifyMembershipToken(std::string_view secret, std::string_view token, std::string_view nodeKey,
                                          Time now);

}  // namespace korvel::relay
