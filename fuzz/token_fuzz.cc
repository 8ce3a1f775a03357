// Membership tokens as a node presents them to the relay. The input is
// "token NUL node key NUL mesh ID": the token is checked as given, and a
// token minted for the key and mesh must verify to that mesh, once only for
// that key and not after its expiry.
#include "fuzz/fuzz.h"
#include "pkg/relay/token.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static constexpr std::string_view kSecret = "fuzz relay secret";
  const Time now = Time::FromUnix(1'800'000'000);
  auto parts = fuzz::SplitNul(fuzz::AsText(data, size));
  const std::string& token = parts[0];
  std::string nodeKey = parts.size() > 1 ? parts[1] : "nodekey";
  std::string meshID = parts.size() > 2 ? parts[2] : "mesh";
  (void)relay::VerifyMembershipToken(kSecret, token, nodeKey, now);
  (void)relay::VerifyMembershipToken("", token, nodeKey, now);

  auto minted = relay::MintMembershipToken(kSecret, nodeKey, meshID, now);
  if (!minted) return 0;
  auto got = relay::VerifyMembershipToken(kSecret, *minted, nodeKey, now);
  fuzz::Check(got.has_value() && *got == meshID, "minted token does not verify to its mesh", *minted);
  auto other = relay::VerifyMembershipToken(kSecret, *minted, nodeKey + "x", now);
  fuzz::Check(!other.has_value(), "minted token verifies for another key", *minted);
  auto late = relay::VerifyMembershipToken(kSecret, *minted, nodeKey,
                                           Time::FromUnix(now.Unix() + relay::kTokenLifetimeSeconds + 1));
  fuzz::Check(!late.has_value(), "minted token verifies after its expiry", *minted);
  return 0;
}
