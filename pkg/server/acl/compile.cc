// Compiling a policy into filter rules over concrete addresses.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "pkg/base/strings.h"
#include "pkg/routes/routes.h"
#include "pkg/server/acl/acl.h"

namespace korvel::acl {

namespace {

// Bounds on what one policy may expand to. Groups may nest and repeat each
// other, so a short document can describe an exponentially long address
// list; these stop such a document with an error long before it exhausts
// memory, far above what a real mesh needs.
constexpr size_t kMaxListAddresses = size_t{1} << 18;    // one src list, one dst, one group
constexpr size_t kMaxPolicyAddresses = size_t{1} << 22;  // all compiled rules together

const Prefix kAll4(Addr::V4(0), 0);
const Prefix kAll6(Addr::V6(0, 0), 0);

Result<uint16_t> ParsePortNumber(std::string_view s) {
  auto fail = [&](const char* reason) {
    return Fail(Error::WithCause(fmt::format("invalid port {}: {}", Quote(s), reason), Error(reason)));
  };
  if (s.empty()) return fail("not a decimal number");
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("not a decimal number");
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) v = 65536;  // stays out of range however long the text
  }
  if (v > 65535) return fail("out of range (0 to 65535)");
  return static_cast<uint16_t>(v);
}

// The addresses of the nodes with one tag or one owner, in node order, with
// the index of the node each one belongs to.
struct Source {
  std::vector<Prefix> prefixes;
  std::vector<uint32_t> nodes;
};

// A resolved address list and where in it the runs taken from a Source lie:
// only those runs depend on the order of the nodes.
struct List {
  struct Run {
    size_t begin;
    const Source* source;
  };
  std::vector<Prefix> prefixes;
  std::vector<Run> runs;

  size_t size() const { return prefixes.size(); }
  void clear() {
    prefixes.clear();
    runs.clear();
  }
  void Append(const Source& s) {
    runs.push_back(Run{prefixes.size(), &s});
    prefixes.insert(prefixes.end(), s.prefixes.begin(), s.prefixes.end());
  }
  void Append(const List& l) {
    for (const auto& r : l.runs) runs.push_back(Run{r.begin + prefixes.size(), r.source});
    prefixes.insert(prefixes.end(), l.prefixes.begin(), l.prefixes.end());
  }
  void Append(const Prefix& p) { prefixes.push_back(p); }
};

// The tag and owner address lists of a node set. Node-based maps, so the
// Sources stay where they are for as long as the maps live; the keys are
// copies, so the node infos need not outlive them.
struct Sources {
  explicit Sources(std::span<const NodeInfo> nodes) {
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      const auto& n = nodes[i];
      auto& owned = owners[n.User];
      for (const auto& ip : n.IPs) {
        owned.prefixes.push_back(Prefix::Host(ip));
        owned.nodes.push_back(i);
      }
      for (const auto& tag : n.Tags) {
        auto& tagged = tags[tag];
        for (const auto& ip : n.IPs) {
          tagged.prefixes.push_back(Prefix::Host(ip));
          tagged.nodes.push_back(i);
        }
      }
    }
  }
  std::unordered_map<std::string, Source> owners;
  std::unordered_map<std::string, Source> tags;
};

// Hands out address lists for identities. One per compilation: it holds the
// expansions of the groups seen so far.
class Resolver {
 public:
  Resolver(const Policy& policy, const Sources& sources, bool strict)
      : policy_(policy), strict_(strict), sources_(sources) {}

  // Appends the resolution of `id` to `out`.
  Status Resolve(std::string_view id, List& out) {
    if (id == "*") {
      out.Append(kAll4);
      out.Append(kAll6);
      return {};
    }
    if (auto p = Prefix::Parse(id)) {
      out.Append(*p);
      return {};
    }
    if (auto a = Addr::Parse(id)) {
      out.Append(Prefix::Host(*a));
      return {};
    }
    if (HasPrefix(id, "group:")) return ResolveGroup(id, out);
    if (HasPrefix(id, "tag:")) {
      auto it = sources_.tags.find(std::string(id));
      if (it != sources_.tags.end()) {
        out.Append(it->second);
        return {};
      }
      if (!strict_ || policy_.TagOwners.contains(id)) return {};
      return Fail(fmt::format("unknown tag {}: no node carries it and tagOwners does not declare it", Quote(id)));
    }
    if (auto h = policy_.Hosts.find(id); h != policy_.Hosts.end()) {
      auto p = netaddr::ParsePrefix(h->second);
      if (!p) {
        return Fail(Error::WithCause(
            fmt::format("host {} has invalid CIDR {}: {}", Quote(id), Quote(h->second), p.error().message()),
            p.error()));
      }
      out.Append(*p);
      return {};
    }
    if (id.find('@') != std::string_view::npos) {
      auto it = sources_.owners.find(std::string(id));
      if (it != sources_.owners.end()) {
        out.Append(it->second);
        return {};
      }
      if (!strict_) return {};
      return Fail(fmt::format("unknown user {}: no node belongs to it", Quote(id)));
    }
    return Fail(fmt::format("cannot resolve identity {}", Quote(id)));
  }

 private:
  struct Expansion {
    bool done = false;  // false while its members are being expanded
    List list;
  };

  // Groups are expanded with an explicit stack rather than by recursion, so
  // that a long chain of nested groups cannot exhaust the thread's stack;
  // each group is expanded once per compilation and a group that contains
  // itself is refused.
  Status ResolveGroup(std::string_view name, List& out) {
    struct Frame {
      std::string_view name;
      const std::vector<std::string>* members;
      size_t next = 0;
      List acc;
    };
    std::vector<Frame> stack;
    // Appends a finished group to `into`, or starts expanding it.
    auto open = [&](std::string_view g, List& into) -> Status {
      auto known = expansions_.find(g);
      if (known != expansions_.end()) {
        if (!known->second.done) return Fail(fmt::format("group {} contains itself", Quote(g)));
        into.Append(known->second.list);
        return {};
      }
      auto def = policy_.Groups.find(g);
      if (def == policy_.Groups.end()) return Fail(fmt::format("unknown group {}", Quote(g)));
      expansions_.emplace(g, Expansion{});
      stack.push_back(Frame{g, &def->second, 0, {}});
      return {};
    };
    if (auto st = open(name, out); !st) return st;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.members->size()) {
        Expansion& e = expansions_[f.name];
        e.done = true;
        e.list = std::move(f.acc);
        stack.pop_back();
        if (stack.empty()) {
          out.Append(e.list);
          break;
        }
        stack.back().acc.Append(e.list);
      } else {
        const std::string& m = (*f.members)[f.next++];
        // `open` may grow the stack, after which `f` must not be used.
        Status st = HasPrefix(m, "group:") ? open(m, f.acc) : Resolve(m, f.acc);
        if (!st) return st;
      }
      if (stack.back().acc.size() > kMaxListAddresses) {
        return Fail(
            fmt::format("group {} expands to more than {} addresses", Quote(stack.back().name), kMaxListAddresses));
      }
    }
    return {};
  }

  const Policy& policy_;
  const bool strict_;
  const Sources& sources_;
  std::unordered_map<std::string_view, Expansion> expansions_;
};

// The runs of one compiled rule's two lists (see List).
struct RuleRuns {
  std::vector<List::Run> src, dst;
};

// Compiles the accept entries. With `runs`, also records where each rule's
// lists hold Source runs.
Result<std::vector<FilterRule>> Compile(const Policy& policy, const Sources& sources, bool strict,
                                        std::vector<RuleRuns>* runs = nullptr) {
  Resolver r(policy, sources, strict);
  std::vector<FilterRule> rules;
  size_t total = 0;
  List src, dst;
  for (const auto& entry : policy.ACLs) {
    if (entry.Action != "accept") continue;
    src.clear();
    for (const auto& id : entry.Src) {
      if (auto st = r.Resolve(id, src); !st) return Fail(Error::Wrap("acl: resolve src", st.error()));
      if (src.size() > kMaxListAddresses) {
        return Fail(Error::Wrap("acl: resolve src",
                                Error(fmt::format("sources expand to more than {} addresses", kMaxListAddresses))));
      }
    }
    for (const auto& d : entry.Dst) {
      size_t colon = d.rfind(':');
      if (colon == std::string::npos) {
        return Fail(Error::Wrap("acl: resolve dst",
                                Error(fmt::format("dst {} missing port (use host:port or host:*)", Quote(d)))));
      }
      auto ports = ParsePortRange(std::string_view(d).substr(colon + 1));
      if (!ports) {
        Error bad =
            Error::WithCause(fmt::format("dst {} bad port: {}", Quote(d), ports.error().message()), ports.error());
        return Fail(Error::Wrap("acl: resolve dst", bad));
      }
      dst.clear();
      if (auto st = r.Resolve(std::string_view(d).substr(0, colon), dst); !st)
        return Fail(Error::Wrap("acl: resolve dst", st.error()));
      if (dst.size() > kMaxListAddresses) {
        return Fail(Error::Wrap("acl: resolve dst", Error(fmt::format("dst {} expands to more than {} addresses",
                                                                      Quote(d), kMaxListAddresses))));
      }
      if (src.size() == 0 || dst.size() == 0) continue;
      total += src.size() + dst.size();
      if (total > kMaxPolicyAddresses)
        return Fail(fmt::format("acl: policy expands to more than {} addresses", kMaxPolicyAddresses));
      rules.push_back(FilterRule{src.prefixes, dst.prefixes, {*ports}});
      if (runs) runs->push_back(RuleRuns{src.runs, dst.runs});
    }
  }
  return rules;
}

Result<std::vector<FilterRule>> Compile(const Policy& policy, std::span<const NodeInfo> nodes, bool strict) {
  Sources sources(nodes);
  return Compile(policy, sources, strict);
}

// Reorders `list` as if node `first` had come first in the node set: in
// every run, that node's addresses move to the front of the run.
void PutFirst(std::vector<Prefix>& list, const std::vector<List::Run>& runs, uint32_t first) {
  for (const auto& run : runs) {
    const auto& nodes = run.source->nodes;  // ascending
    auto lo = std::lower_bound(nodes.begin(), nodes.end(), first);
    if (lo == nodes.end() || *lo != first || lo == nodes.begin()) continue;
    auto hi = std::upper_bound(lo, nodes.end(), first);
    auto base = list.begin() + static_cast<std::ptrdiff_t>(run.begin);
    std::rotate(base, base + (lo - nodes.begin()), base + (hi - nodes.begin()));
  }
}

}  // namespace

std::vector<std::string> SplitTags(std::string_view tags) { return SplitAndTrim(tags); }

NodeInfo MakeNodeInfo(std::string nodeKey, std::string_view ipAddress, std::string user, std::string_view tags) {
  NodeInfo n;
  n.NodeKey = std::move(nodeKey);
  if (auto a = Addr::Parse(ipAddress)) n.IPs.push_back(*a);
  n.User = std::move(user);
  n.Tags = SplitTags(tags);
  return n;
}

Result<PortRange> ParsePortRange(std::string_view spec) {
  if (spec == "*") return PortRange{0, 65535};
  size_t hyphen = spec.find('-');
  if (hyphen == std::string_view::npos) {
    auto n = ParsePortNumber(spec);
    if (!n) return Fail(n.error());
    return PortRange{*n, *n};
  }
  auto first = ParsePortNumber(spec.substr(0, hyphen));
  if (!first) return Fail(first.error());
  auto last = ParsePortNumber(spec.substr(hyphen + 1));
  if (!last) return Fail(last.error());
  return PortRange{*first, *last};
}

Result<Rules> CompilePolicy(const std::optional<Policy>& policy, std::span<const NodeInfo> nodes) {
  if (!policy) return Rules();
  auto rules = Compile(*policy, nodes, /*strict=*/false);
  if (!rules) return Fail(rules.error());
  return Rules(std::move(*rules));
}

struct SharedRules::State {
  explicit State(std::span<const NodeInfo> nodes) : sources(nodes) {}
  Sources sources;
  std::vector<RuleRuns> runs;
};

SharedRules::SharedRules() = default;
SharedRules::SharedRules(SharedRules&&) noexcept = default;
SharedRules& SharedRules::operator=(SharedRules&&) noexcept = default;
SharedRules::~SharedRules() = default;

Result<SharedRules> SharedRules::Compile(const std::optional<Policy>& policy, std::span<const NodeInfo> nodes) {
  SharedRules out;
  if (!policy) return out;
  out.state_ = std::make_unique<State>(nodes);
  auto rules = acl::Compile(*policy, out.state_->sources, /*strict=*/false, &out.state_->runs);
  if (!rules) return Fail(rules.error());
  out.rules_ = std::move(*rules);
  out.index_ = RuleIndex(*out.rules_);
  return out;
}

Rules SharedRules::InboundFor(size_t node, const PeerView& view) const {
  if (!rules_) return std::nullopt;
  std::vector<FilterRule> out;
  auto self = Addr::Parse(view.IPAddress);
  if (!self) return out;
  const std::vector<Prefix> ownRoutes = routes::parseStoredRoutes(view.ApprovedRoutes);
  auto concerns = [&](const Prefix& d) { return ConcernsNode(d, *self, ownRoutes); };
  // Which rules stay does not depend on the order of the lists, so it is
  // decided on the shared rules; only the rules kept are copied and put in
  // the node's order. Without routes, only rules whose destinations hold
  // the node's address can stay: they are looked up.
  std::vector<size_t> candidates;
  if (ownRoutes.empty()) {
    candidates = index_.Containing(*rules_, *self, false);
  } else {
    candidates.resize(rules_->size());
    for (size_t i = 0; i < candidates.size(); ++i) candidates[i] = i;
  }
  for (size_t i : candidates) {
    const FilterRule& r = (*rules_)[i];
    if (std::none_of(r.DstCIDRs.begin(), r.DstCIDRs.end(), concerns)) continue;
    FilterRule f = r;
    PutFirst(f.SrcCIDRs, state_->runs[i].src, static_cast<uint32_t>(node));
    PutFirst(f.DstCIDRs, state_->runs[i].dst, static_cast<uint32_t>(node));
    std::erase_if(f.DstCIDRs, [&](const Prefix& d) { return !concerns(d); });
    out.push_back(std::move(f));
  }
  return out;
}

struct IdentityResolver::State {
  State(const Policy& p, std::span<const NodeInfo> nodes)
      : policy(p), sources(nodes), resolver(policy, sources, false) {}
  Policy policy;
  Sources sources;
  Resolver resolver;
};

IdentityResolver::IdentityResolver(const Policy& policy, std::span<const NodeInfo> nodes)
    : state_(std::make_unique<State>(policy, nodes)) {}
IdentityResolver::IdentityResolver(IdentityResolver&&) noexcept = default;
IdentityResolver& IdentityResolver::operator=(IdentityResolver&&) noexcept = default;
IdentityResolver::~IdentityResolver() = default;

Result<Resolved> IdentityResolver::Resolve(std::string_view identity) {
  List list;
  if (auto st = state_->resolver.Resolve(identity, list); !st) return Fail(st.error());
  Resolved out;
  out.nodes.assign(list.prefixes.size(), Resolved::kWritten);
  for (const auto& run : list.runs)
    for (size_t k = 0; k < run.source->nodes.size(); ++k) out.nodes[run.begin + k] = run.source->nodes[k];
  out.prefixes = std::move(list.prefixes);
  return out;
}

Status ValidatePolicy(const std::optional<Policy>& policy, std::span<const NodeInfo> nodes) {
  if (!policy) return {};
  auto rules = Compile(*policy, nodes, /*strict=*/true);
  if (!rules) return Fail(rules.error());
  return {};
}

namespace {

bool AnyContains(const std::vector<Prefix>& ps, Addr a) {
  for (const auto& p : ps)
    if (p.Contains(a)) return true;
  return false;
}

bool AnyOverlaps(const std::vector<Prefix>& ps, const Prefix& q) {
  for (const auto& p : ps)
    if (p.Overlaps(q)) return true;
  return false;
}

}  // namespace

bool EvaluateAnyPort(const std::vector<FilterRule>& rules, Addr src, Addr dst) {
  for (const auto& r : rules) {
    if (AnyContains(r.SrcCIDRs, src) && AnyContains(r.DstCIDRs, dst)) return true;
  }
  return false;
}

bool PrefixesMayTalk(const std::vector<FilterRule>& rules, const Prefix& src, const Prefix& dst) {
  for (const auto& r : rules) {
    if (AnyOverlaps(r.SrcCIDRs, src) && AnyOverlaps(r.DstCIDRs, dst)) return true;
  }
  return false;
}

bool routesMayTalk(const std::vector<FilterRule>& rules, Addr addr, const std::vector<Prefix>& routes) {
  const Prefix self = Prefix::Host(addr);
  for (const auto& route : routes) {
    if (PrefixesMayTalk(rules, self, route) || PrefixesMayTalk(rules, route, self)) return true;
  }
  return false;
}

}  // namespace korvel::acl
