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
      if (p.IsSingleIP())
        hosts_.push_back(p.addr());
      else
        nets_.push_back(p.Masked());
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
  const std::vector<Addr>& hosts() const { return hosts_; }
  bool HasNets() const { return !nets_.empty(); }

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
RuleIndex::RuleIndex(const std::vector<FilterRule>& rules) {
  auto add = [](Side& side, const std::vector<Prefix>& list, size_t rule) {
    bool wide = false;
    for (const auto& p : list) {
      if (p.IsSingleIP())
        side.hosts.emplace_back(p.addr(), rule);
      else
        wide = true;
    }
    if (wide) side.wide.push_back(rule);
  };
  for (size_t i = 0; i < rules.size(); ++i) {
    add(src_, rules[i].SrcCIDRs, i);
    add(dst_, rules[i].DstCIDRs, i);
  }
  std::sort(src_.hosts.begin(), src_.hosts.end());
  std::sort(dst_.hosts.begin(), dst_.hosts.end());
}

std::vector<size_t> RuleIndex::Containing(const std::vector<FilterRule>& rules, Addr a, bool sources) const {
  const Side& side = sources ? src_ : dst_;
  std::vector<size_t> out;
  for (auto it = std::lower_bound(side.hosts.begin(), side.hosts.end(), std::pair<Addr, size_t>{a, 0});
       it != side.hosts.end() && it->first == a; ++it)
    out.push_back(it->second);
  for (size_t r : side.wide)
    if (AnyContains(sources ? rules[r].SrcCIDRs : rules[r].DstCIDRs, a)) out.push_back(r);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

PeerIndex::PeerIndex(std::span<const PeerView> candidates) : size_(candidates.size()) {
  addrs_.reserve(candidates.size());
  byAddr_.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto a = Addr::Parse(candidates[i].IPAddress);
    addrs_.push_back(a);
    if (!a) continue;  // never seen
    byAddr_.emplace_back(*a, i);
    if (!candidates[i].ApprovedRoutes.empty()) {
      auto rs = routes::parseStoredRoutes(candidates[i].ApprovedRoutes);
      if (!rs.empty()) routed_.push_back(Routed{i, std::move(rs)});
    }
  }
  std::sort(byAddr_.begin(), byAddr_.end());
}

std::vector<size_t> PeerIndex::Visible(const std::vector<FilterRule>& rules, const PeerView& node,
                                       const RuleIndex* index) const {
  std::vector<size_t> out;
  auto self = Addr::Parse(node.IPAddress);
  if (!self) return out;
  const std::vector<Prefix> ownRoutes = routes::parseStoredRoutes(node.ApprovedRoutes);

  PrefixSet near, reach;  // reach = near + viaRoute
  if (index && ownRoutes.empty()) {
    // Only the rules that name the node's address can matter: look them up.
    for (size_t i : index->Containing(rules, *self, true)) {
      near.Add(rules[i].DstCIDRs);
      reach.Add(rules[i].DstCIDRs);
    }
    for (size_t i : index->Containing(rules, *self, false)) {
      near.Add(rules[i].SrcCIDRs);
      reach.Add(rules[i].SrcCIDRs);
    }
  }
  for (const auto& r : index&& ownRoutes.empty() ? std::span<const FilterRule>() : std::span<const FilterRule>(rules)) {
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

  auto viaRoute = [&](const std::vector<Prefix>& rs) {
    for (const auto& route : rs)
      if (near.Overlaps(route)) return true;
    return false;
  };
  if (reach.HasNets() || reach.hosts().size() > size_ / 8) {
    // Wide reach: test every candidate.
    size_t r = 0;
    for (size_t i = 0; i < size_; ++i) {
      while (r < routed_.size() && routed_[r].index < i) ++r;
      if (!addrs_[i]) continue;
      if (reach.Contains(*addrs_[i]) || (r < routed_.size() && routed_[r].index == i && viaRoute(routed_[r].routes)))
        out.push_back(i);
    }
    return out;
  }
  // Narrow reach (the common case under a policy): look the reached
  // addresses up instead of testing every candidate.
  for (const Addr& a : reach.hosts()) {
    auto it = std::lower_bound(byAddr_.begin(), byAddr_.end(), std::pair<Addr, size_t>{a, 0});
    for (; it != byAddr_.end() && it->first == a; ++it) out.push_back(it->second);
  }
  for (const auto& rt : routed_)
    if (viaRoute(rt.routes)) out.push_back(rt.index);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<size_t> visiblePeerIndices(const std::vector<FilterRule>& rules, const PeerView& node,
                                       std::span<const PeerView> candidates) {
  return PeerIndex(candidates).Visible(rules, node);
}

bool ConcernsNode(const Prefix& dst, Addr node, std::span<const Prefix> nodeRoutes) {
  if (dst.Contains(node)) return true;
  for (const auto& r : nodeRoutes)
    if (dst.Overlaps(r)) return true;
  return false;
}

std::vector<FilterRule> inboundRules(const std::vector<FilterRule>& rules, const PeerView& node) {
  std::vector<FilterRule> out;
  auto self = Addr::Parse(node.IPAddress);
  if (!self) return out;
  const std::vector<Prefix> ownRoutes = routes::parseStoredRoutes(node.ApprovedRoutes);
  for (const auto& r : rules) {
    std::vector<Prefix> kept;
    for (const auto& d : r.DstCIDRs)
      if (ConcernsNode(d, *self, ownRoutes)) kept.push_back(d);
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
