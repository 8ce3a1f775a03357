// Applying compiled rules to one node: which peers it sees and which rules
// it enforces.
#include <algorithm>

#include "pkg/routes/routes.h"
#include "pkg/server/acl/acl.h"

namespace korvel::acl {

namespace {

// A set of prefixes that answers "does any contain this address" and "does
// any overlap this prefix" in logarithmic time: single addresses (the bulk
// of a compiled policy: tags and owners) are kept sorted, wider prefixes
// (few in practice) are scanned.
class PrefixSet {
 public:
  void Add(const std::vector<Prefix>& ps) {
    for (const auto& p : ps) {
      if (p.IsSingleIP()) hosts_.push_back(p.addr());
      else nets_.push_back(p.Masked());
    }
  }
  void Seal() {
    std::sort(hosts_.begin(), hosts_.end());
    hosts_.erase(std::unique(hosts_.begin(), hosts_.end()), hosts_.end());
    std::sort(nets_.begin(), nets_.end());
    nets_.erase(std::unique(nets_.begin(), nets_.end()), nets_.end());
  }
  bool Contains(Addr a) const {
    if (std::binary_search(hosts_.begin(), hosts_.end(), a)) return true;
    for (const auto& n : nets_)
      if (n.Contains(a)) return true;
    return false;
  }
  bool Overlaps(const Prefix& p) const {
    // Addresses order family first, so [First, Last] holds only addresses of
    // the prefix's own family.
    auto it = std::lower_bound(hosts_.begin(), hosts_.end(), p.First());
    if (it != hosts_.end() && *it <= p.Last()) return true;
    for (const auto& n : nets_)
      if (n.Overlaps(p)) return true;
    return false;
  }

 private:
  std::vector<Addr> hosts_;
  std::vector<Prefix> nets_;
};

bool AnyContains(const std::vector<Prefix>& ps, Addr a) {
  for (const auto& p : ps)
    if (p.Contains(a)) return true;
  return false;
}

bool AnyOverlapsAny(const std::vector<Prefix>& ps, const std::vector<Prefix>& qs) {
  for (const auto& q : qs)
    for (const auto& p : ps)
      if (p.Overlaps(q)) return true;
  return false;
}

}  // namespace

// A candidate P is visible to N when
//   EvaluateAnyPort(N -> P) or EvaluateAnyPort(P -> N)
//   or routesMayTalk(N, routes of P) or routesMayTalk(P, routes of N).
// Every clause is "some rule, on the side facing N (or N's routes), matches
// N, and on the other side matches P (or P's routes)". So the rules are
// scanned once for N, collecting the far sides into two sets, and each
// candidate then costs a lookup instead of a scan of every rule:
//   near     = dst of rules whose src contains N, src of rules whose dst does;
//   viaRoute = dst of rules whose src overlaps N's routes, src of rules whose
//              dst does;
//   P is visible when near or viaRoute contains P's address, or one of P's
//   routes overlaps near.
std::vector<size_t> visiblePeerIndices(const std::vector<FilterRule>& rules, const PeerView& node,
                                       std::span<const PeerView> candidates) {
  std::vector<size_t> out;
  auto self = Addr::Parse(node.IPAddress);
  if (!self) return out;
  const std::vector<Prefix> ownRoutes = routes::parseStoredRoutes(node.ApprovedRoutes);

  PrefixSet near, reach;  // reach = near + viaRoute
  for (const auto& r : rules) {
    if (AnyContains(r.SrcCIDRs, *self)) {
      near.Add(r.DstCIDRs);
      reach.Add(r.DstCIDRs);
    }
    if (AnyContains(r.DstCIDRs, *self)) {
      near.Add(r.SrcCIDRs);
      reach.Add(r.SrcCIDRs);
    }
    if (!ownRoutes.empty()) {
      if (AnyOverlapsAny(r.SrcCIDRs, ownRoutes)) reach.Add(r.DstCIDRs);
      if (AnyOverlapsAny(r.DstCIDRs, ownRoutes)) reach.Add(r.SrcCIDRs);
    }
  }
  near.Seal();
  reach.Seal();

  for (size_t i = 0; i < candidates.size(); ++i) {
    auto peer = Addr::Parse(candidates[i].IPAddress);
    if (!peer) continue;
    bool visible = reach.Contains(*peer);
    if (!visible && !candidates[i].ApprovedRoutes.empty()) {
      for (const auto& route : routes::parseStoredRoutes(candidates[i].ApprovedRoutes)) {
        if (near.Overlaps(route)) {
          visible = true;
          break;
        }
      }
    }
    if (visible) out.push_back(i);
  }
  return out;
}

std::vector<FilterRule> inboundRules(const std::vector<FilterRule>& rules, const PeerView& node) {
  std::vector<FilterRule> out;
  auto self = Addr::Parse(node.IPAddress);
  if (!self) return out;
  const std::vector<Prefix> ownRoutes = routes::parseStoredRoutes(node.ApprovedRoutes);
  for (const auto& r : rules) {
    std::vector<Prefix> kept;
    for (const auto& d : r.DstCIDRs) {
      bool keep = d.Contains(*self);
      for (size_t k = 0; !keep && k < ownRoutes.size(); ++k) keep = d.Overlaps(ownRoutes[k]);
      if (keep) kept.push_back(d);
    }
    if (kept.empty()) continue;
    out.push_back(FilterRule{r.SrcCIDRs, std::move(kept), r.DstPorts});
  }
  return out;
}

Rules inboundRules(const Rules& rules, const PeerView& node) {
  if (!rules) return std::nullopt;
  return inboundRules(*rules, node);
}

}  // namespace korvel::acl
