// The access policy as an administrator uploads it: parsed, compiled against
// a small fixed mesh (users, tags, routes), strictly validated, and written
// back out; the written form must read back to the same policy.
#include <span>
#include <vector>

#include "fuzz/fuzz.h"
#include "pkg/server/acl/acl.h"

using namespace korvel;

namespace {

const std::vector<acl::NodeInfo>& Mesh() {
  static const std::vector<acl::NodeInfo> nodes = {
      acl::MakeNodeInfo("nodekey:a", "100.64.0.1", "alice@example.com", ""),
      acl::MakeNodeInfo("nodekey:b", "100.64.0.2", "bob@example.com", "tag:server,tag:db"),
      acl::MakeNodeInfo("nodekey:c", "100.64.0.3", "carol@example.com", "tag:web"),
      acl::MakeNodeInfo("nodekey:d", "", "dave@example.com", ""),
      acl::MakeNodeInfo("nodekey:e", "fd7a:115c:a1e0::5", "alice@example.com", "tag:server"),
  };
  return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view text = fuzz::AsText(data, size);
  (void)acl::StripComments(text);
  auto policy = acl::ParsePolicy(text);
  if (!policy) return 0;

  auto rules = acl::CompilePolicy(*policy, Mesh());
  (void)acl::ValidatePolicy(*policy, Mesh());
  if (rules && *rules) {
    auto a = *netaddr::Addr::Parse("100.64.0.1"), b = *netaddr::Addr::Parse("100.64.0.2");
    (void)acl::EvaluateAnyPort(**rules, a, b);
    std::vector<acl::PeerView> peers = {
        {"100.64.0.1", ""}, {"100.64.0.2", "10.0.0.0/8,192.168.1.0/24"}, {"100.64.0.3", ""}, {"", ""}};
    for (const auto& p : peers) (void)acl::visiblePeerIndices(**rules, p, peers);
  }

  std::string encoded = acl::EncodePolicy(*policy);
  auto again = acl::ParsePolicy(encoded);
  fuzz::Check(again.has_value(), "encoded policy does not parse", encoded);
  fuzz::Check(*again == *policy, "encoded policy reads back differently", encoded);
  return 0;
}
