/*
 * Builds and checks membership tokens of the form version.mesh.expiry.mac. Minting formats the
 * four fields around tokenMAC, the single MAC routine. Verifying splits the token, parses each
 * field strictly, recomputes the MAC with the caller's node key and the decoded mesh and expiry,
 * and compares it in constant time. Expiry is checked only after the MAC matches, so a token with
 * the wrong key that is also expired reports a mismatch, not an expiry.
 */
#include "pkg/relay/token.h"

#include <charconv>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"

namespace korvel::relay {

const Sentinel ErrNoSecret("relay: no membership secret configured");
const Sentinel ErrMalformedToken("relay: malformed membership token");
const Sentinel ErrTokenMismatch("relay: membership token does not verify");
const Sentinel ErrTokenExpired("relay: membership token expired");

namespace {

// Prefixing each item with its length keeps the items apart: key "ab" with mesh "c" and key "a"
// with mesh "bc" produce different messages.
void AppendItem(std::string& out, std::string_view item) {
  out += std::to_string(item.size());
  out += ':';
  out.append(item);
}

// Optional sign, decimal digits only, within int64.
bool ParseExpiry(std::string_view s, int64_t& out) {
  // A sign and leading zeros are accepted ("+0001740830400"); because the MAC is taken over
  // std::to_string of the parsed value, such spellings verify exactly like the canonical one.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    // A negative value may reach INT64_MAX + 1 so that INT64_MIN parses; an unsigned
    // 9223372036854775808 is rejected.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    // Unsigned negation wraps to the two's-complement value, so a magnitude of 5 becomes -5.
    out = static_cast<int64_t>(0 - mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

}  // namespace

Mac tokenMAC(std::string_view secret, std::string_view nodeKey, std::string_view meshID, int64_t expiry) {
  std::string msg;
  // The extra 40 bytes are room for the version, the expiry digits and the four length prefixes.
  msg.reserve(nodeKey.size() + meshID.size() + 40);
  AppendItem(msg, kTokenVersion);
  AppendItem(msg, nodeKey);
  AppendItem(msg, meshID);
  AppendItem(msg, std::to_string(expiry));
  std::string mac = HmacSha256(secret, msg);
  Mac out{};
  std::copy(mac.begin(), mac.end(), out.begin());
  return out;
}

Result<std::string> MintMembershipToken(std::string_view secret, std::string_view nodeKey, std::string_view meshID,
                                        Time now) {
  if (secret.empty()) return Fail(ErrNoSecret);
  // The expiry is the last valid second: now 1740830400 gives 1740916800.
  const int64_t expiry = now.Unix() + kTokenLifetimeSeconds;
  Mac mac = tokenMAC(secret, nodeKey, meshID, expiry);
  return fmt::format("{}.{}.{}.{}", kTokenVersion, Base64URLEncodeRaw(meshID), expiry,
                     HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())));
}

Result<std::string> VerifyMembershipToken(std::string_view secret, std::string_view token, std::string_view nodeKey,
                                          Time now) {
  if (secret.empty()) return Fail(ErrNoSecret);
  std::vector<std::string> fields = Split(token, ".");
  // A wrong number of fields, which includes an empty token, or any version other than v1 is
  // malformed.
  if (fields.size() != 4 || fields[0] != kTokenVersion) return Fail(ErrMalformedToken);
  // Padding is refused: a token has exactly one spelling of its mesh ID.
  if (fields[1].find('=') != std::string::npos) return Fail(ErrMalformedToken);
  auto meshID = Base64URLDecodeRaw(fields[1]);
  if (!meshID) return Fail(ErrMalformedToken);
  int64_t expiry = 0;
  if (!ParseExpiry(fields[2], expiry)) return Fail(ErrMalformedToken);
  auto mac = HexDecode(fields[3]);
  // The hex may be upper or lower case, as the tests accept; an odd number of digits is rejected.
  if (!mac) return Fail(ErrMalformedToken);

  Mac want = tokenMAC(secret, nodeKey, *meshID, expiry);
  if (!ConstantTimeEqual(*mac, std::string_view(reinterpret_cast<const char*>(want.data()), want.size())))
    return Fail(ErrTokenMismatch);
  // A token is still valid in its expiry second itself and fails from the next second on.
  if (expiry >= now.Unix()) return *meshID;
  return Fail(Error::Tagged(ErrTokenExpired,
                            fmt::format("{} at {}", ErrTokenExpired.text, FormatRFC3339(Time::FromUnix(expiry)))));
}

}  // namespace korvel::relay
