// Explaining a decision of the compiled rules in terms of the policy.
#include "pkg/server/acl/explain.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "pkg/base/strings.h"
#include "pkg/json/json.h"
#include "pkg/routes/routes.h"

namespace korvel::acl {

namespace {

// Returns on the first prefix that holds the address. An empty list gives false, so an identity
// that resolved to nothing never matches.
bool AnyContains(const std::vector<Prefix>& ps, Addr a) {
  for (const auto& p : ps)
    if (p.Contains(a)) return true;
  return false;
}

// Both ends are inclusive: 5000-6000 holds 5000 and 6000 but not 6001.
bool PortIn(const PortRange& r, uint16_t p) { return r.First <= p && p <= r.Last; }

// One identity of an entry, resolved once per Explainer.
struct Side {
  std::string identity;
  // prefixes and nodes run in parallel. nodes[i] is the index in State::nodes that prefixes[i]
  // came from, or Resolved::kWritten for a block the policy wrote itself.
  Resolved r;
};

struct Dest {
  std::string text;  // as written, port included
  Side side;
  // Parsed from the text after the last colon of text.
  PortRange ports;
};

struct Entry {
  bool accept = false;
  bool resolved = false;  // false: an ignored entry whose identities do not resolve
  std::string text;
  std::vector<Side> src;
  // Both src and dst are empty when resolved is false. dst holds only destinations that resolved,
  // in the order written.
  std::vector<Dest> dst;
};

// Only action, src and dst are kept, and the test expects them in that order.
std::string EntryText(const ACLEntry& e) {
  json::Record r;
  r["action"] = e.Action;
  r["src"] = e.Src;
  r["dst"] = e.Dst;
  return json::Encode(r);
}

std::string Describe(const Endpoint& e) {
  if (!e.addr || e.name == e.addr->String()) return e.name;
  return fmt::format("{} ({})", e.name, e.addr->String());
}

std::string Target(const Endpoint& to) {
  std::string s = Describe(to);
  if (to.port) s += fmt::format(" on port {}", *to.port);
  return s;
}

}  // namespace

// 0-65535 gives "*", 22-22 gives "22", and 80-90 gives "80-90".
std::string PortText(const PortRange& r) {
  if (r.First == 0 && r.Last == 65535) return "*";
  if (r.First == r.Last) return std::to_string(r.First);
  return fmt::format("{}-{}", r.First, r.Last);
}

// Built once by Make and only read afterwards. entries runs parallel to policy->ACLs, nodeRoutes
// to nodes, and origins to the compiled rules.
struct Explainer::State {
  std::optional<Policy> policy;
  const SharedRules* rules = nullptr;
  std::vector<ExplainNode> nodes;
  std::vector<std::vector<Prefix>> nodeRoutes;  // approved, parsed
  std::vector<Entry> entries;
  // For each compiled rule, the entry and destination it came from.
  std::vector<std::pair<size_t, size_t>> origins;

  // Written blocks are deduplicated by text and nodes by index. nodeCount counts every distinct
  // node, even past the kListedNodes cap on names. matches tests all prefixes, written ones
  // included, and is false when there is no address.
  IdentityExplanation Expand(const Side& s, const std::optional<Addr>& a) const {
    IdentityExplanation out;
    out.identity = s.identity;
    std::unordered_set<size_t> seen;
    std::unordered_set<std::string> written;
    for (size_t i = 0; i < s.r.prefixes.size(); ++i) {
      size_t n = s.r.nodes[i];
      if (n == Resolved::kWritten) {
        std::string text = s.r.prefixes[i].String();
        if (written.insert(text).second) out.addresses.push_back(std::move(text));
      } else if (seen.insert(n).second) {
        if (out.nodes.size() < kListedNodes) out.nodes.push_back(nodes[n].name);
      }
    }
    out.nodeCount = seen.size();
    out.matches = a && AnyContains(s.r.prefixes, *a);
    return out;
  }

  // dst selects one destination of the entry. When it is out of range (the entry has no resolved
  // dst), the dst fields stay empty and dstIdentity.matches is false, which gives "it has no dst".
  // Mismatches are added in the order action, source, destination, port.
  EntryExplanation Explain(size_t index, size_t dst, const Endpoint& from, const Endpoint& to) const {
    const Entry& e = entries[index];
    EntryExplanation out;
    out.index = index;
    out.text = e.text;
    bool srcIn = false;
    for (const auto& s : e.src) {
      out.src.push_back(Expand(s, from.addr));
      srcIn = srcIn || out.src.back().matches;
    }
    if (dst < e.dst.size()) {
      const Dest& d = e.dst[dst];
      out.dst = d.text;
      out.dstIdentity = Expand(d.side, to.addr);
      out.ports = d.ports;
    }
    if (!e.accept) {
      out.mismatches.push_back({"action", fmt::format("action {} is not \"accept\": the entry is ignored",
                                                      Quote(policy->ACLs[index].Action))});
    }
    if (!srcIn) out.mismatches.push_back({"source", fmt::format("{} is not in its src", Describe(from))});
    if (!out.dstIdentity.matches) {
      out.mismatches.push_back(
          {"destination",
           out.dst.empty() ? "it has no dst" : fmt::format("{} is not in its dst {}", Describe(to), Quote(out.dst))});
    }
    // Checked only when a port was asked and a destination exists to carry a range.
    if (to.port && dst < e.dst.size() && !PortIn(out.ports, *to.port)) {
      out.mismatches.push_back(
          {"port", fmt::format("port {} is outside {} of its dst {}", *to.port, PortText(out.ports), Quote(out.dst))});
    }
    return out;
  }

  // Entries ranked by how little they lack: source and destination count
  // most, then the port; an ignored entry that would otherwise allow comes
  // first, being the likeliest slip.
  std::vector<EntryExplanation> Closest(const Endpoint& from, const Endpoint& to) const {
    struct Candidate {
      int score;
      size_t index, dst;
    };
    std::vector<Candidate> found;
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (!e.resolved) continue;
      bool srcIn = false;
      // Tests the prefixes directly rather than through Expand: only scores are needed here.
      for (const auto& s : e.src) srcIn = srcIn || (from.addr && AnyContains(s.r.prefixes, *from.addr));
      int best = -1;
      size_t bestDst = 0;
      for (size_t j = 0; j < e.dst.size(); ++j) {
        const Dest& d = e.dst[j];
        bool dstIn = to.addr && AnyContains(d.side.r.prefixes, *to.addr);
        bool portIn = !to.port || PortIn(d.ports, *to.port);
        // Ranges from 0 to 5, and 5 means all three hold. For web1 to db1:5432 with dst
        // tag:db:80-90, src and dst hold and the port does not: (1+1)*2+0 = 4.
        int score = (srcIn + dstIn) * 2 + portIn;
        // Strict > keeps the first destination on ties.
        if (score > best) best = score, bestDst = j;
      }
      // An entry without destinations scores only on its source: 2 or 0.
      if (e.dst.empty()) best = srcIn * 2;
      if (best < 2) continue;  // names neither side
      if (!e.accept) {
        // An ignored entry is kept only if it would otherwise fully allow. It is then lifted to 6,
        // above every entry that can actually apply.
        if (best < 5) continue;
        best = 6;
      }
      found.push_back({best, i, bestDst});
    }
    // Stable, so entries with equal scores keep policy order.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    if (found.size() > kClosestEntries) found.resize(kClosestEntries);
    std::vector<EntryExplanation> out;
    for (const auto& c : found) out.push_back(Explain(c.index, c.dst, from, to));
    return out;
  }
};

// Private: Make is the only way to build one, so state_ is never null outside a moved-from object.
Explainer::Explainer() : state_(std::make_unique<State>()) {}
Explainer::Explainer(Explainer&&) noexcept = default;
Explainer& Explainer::operator=(Explainer&&) noexcept = default;
Explainer::~Explainer() = default;

const std::vector<ExplainNode>& Explainer::nodes() const { return state_->nodes; }

Result<Explainer> Explainer::Make(const std::optional<Policy>& policy, const SharedRules* rules,
                                  std::vector<ExplainNode> nodes) {
  Explainer out;
  State& s = *out.state_;
  s.policy = policy;
  s.nodes = std::move(nodes);
  // Parsed even without a policy, because Explain computes via before looking at the policy.
  for (const auto& n : s.nodes) s.nodeRoutes.push_back(routes::parseStoredRoutes(n.approvedRoutes));
  // With no policy there are no entries or origins, and Explain answers before touching rules.
  if (!policy) return out;
  if (!rules || !rules->rules()) return Fail("acl: explain: the policy's compilation is missing");
  s.rules = rules;
  std::vector<NodeInfo> infos;
  infos.reserve(s.nodes.size());
  for (const auto& n : s.nodes) infos.push_back(n.info);
  // Built over infos in the same order as s.nodes, so the node indices in Resolved point into
  // s.nodes.
  IdentityResolver resolver(*policy, infos);
  for (const auto& acl : policy->ACLs) {
    Entry e;
    // Exact match: "Accept" or "deny" make an ignored entry.
    e.accept = acl.Action == "accept";
    e.text = EntryText(acl);
    e.resolved = true;
    // The compiler's order and errors: sources, then each destination's
    // port before its identity.
    auto resolve = [&](std::string_view id, Side& into) -> Status {
      auto r = resolver.Resolve(id);
      if (!r) return Fail(r.error());
      into.identity = std::string(id);
      into.r = std::move(*r);
      return {};
    };
    Status st;
    for (const auto& id : acl.Src) {
      // The side is added before it resolves. A failure leaves it half-filled, but the whole entry
      // is then reset or Make fails.
      e.src.emplace_back();
      if (st = resolve(id, e.src.back()); !st) break;
    }
    for (size_t j = 0; st && j < acl.Dst.size(); ++j) {
      const std::string& d = acl.Dst[j];
      // Splits at the last colon, so "fd00::1:8000-8100" gives identity "fd00::1" and ports
      // "8000-8100".
      size_t colon = d.rfind(':');
      if (colon == std::string::npos) {
        st = Fail(fmt::format("dst {} has no port", Quote(d)));
        break;
      }
      auto ports = ParsePortRange(std::string_view(d).substr(colon + 1));
      if (!ports) {
        st = Fail(ports.error());
        break;
      }
      Dest dest{d, {}, *ports};
      st = resolve(std::string_view(d).substr(0, colon), dest.side);
      // Only resolved destinations are kept. On failure st is false and the loop condition ends
      // the loop.
      if (st) e.dst.push_back(std::move(dest));
    }
    if (!st) {
      // The compiler never looks inside an ignored entry; one that was
      // compiled resolved then and must now.
      if (e.accept) return Fail(Error::Wrap("acl: explain", st.error()));
      // Keeps the text for display. resolved=false makes Closest skip the entry.
      e = Entry{false, false, e.text, {}, {}};
    }
    s.entries.push_back(std::move(e));
  }
  // The compiler emits one rule per destination of an accept entry when
  // both the sources and that destination resolve to something.
  const auto& compiled = *rules->rules();
  // Walks the compiled rules in step: each accept entry's destination, in order, takes the next
  // rule k. Sources with 2 and 1 prefixes and a destination with 1 expect a rule with 3 SrcCIDRs,
  // 1 DstCIDR and exactly that one port range.
  for (size_t i = 0; i < s.entries.size(); ++i) {
    const Entry& e = s.entries[i];
    if (!e.accept) continue;
    size_t srcCount = 0;
    for (const auto& side : e.src) srcCount += side.r.prefixes.size();
    for (size_t j = 0; j < e.dst.size(); ++j) {
      // No rule was emitted for this pair, for example when a source is a tag with no nodes.
      if (srcCount == 0 || e.dst[j].side.r.prefixes.empty()) continue;
      size_t k = s.origins.size();
      if (k >= compiled.size() || compiled[k].SrcCIDRs.size() != srcCount ||
          compiled[k].DstCIDRs.size() != e.dst[j].side.r.prefixes.size() || compiled[k].DstPorts.size() != 1 ||
          compiled[k].DstPorts[0] != e.dst[j].ports)
        return Fail("acl: explain: the compiled rules do not follow the policy's entries");
      s.origins.emplace_back(i, j);
    }
  }
  // Also fails when compiled rules are left over after every entry is matched.
  if (s.origins.size() != compiled.size())
    return Fail("acl: explain: the compiled rules do not follow the policy's entries");
  return out;
}

// The checks run in order: a blocked endpoint, the routes that reach the destination, no policy, a
// missing address, then the compiled decision.
Explanation Explainer::Explain(const Endpoint& from, const Endpoint& to) const {
  const State& s = *state_;
  Explanation out;
  out.from = from;
  out.to = to;
  // Checked before the policy, so a blocked node is refused even when there is no policy.
  for (const Endpoint* e : {&from, &to}) {
    if (!e->blocked.empty()) {
      out.reason = fmt::format("{} {}", e->name, e->blocked);
      return out;
    }
  }
  // Only for a destination that is not itself a node. It lists each node whose approved routes
  // hold the address, for example router for 192.168.1.9.
  if (!to.node && to.addr) {
    for (size_t i = 0; i < s.nodes.size(); ++i)
      if (AnyContains(s.nodeRoutes[i], *to.addr)) out.via.push_back(s.nodes[i].name);
  }
  if (!s.policy) {
    out.allowed = true;
    out.reason = "no policy means every node reaches every node";
    return out;
  }
  for (const Endpoint* e : {&from, &to}) {
    if (!e->addr) {
      out.reason = fmt::format("{} has no address, so no rule can name it", e->name);
      return out;
    }
  }
  // The decision: the rules whose sources hold the source and whose
  // destinations hold the destination, in compiled order.
  const auto& rules = *s.rules->rules();
  std::vector<size_t> bySrc = s.rules->index().Containing(rules, *from.addr, true);
  std::vector<size_t> byDst = s.rules->index().Containing(rules, *to.addr, false);
  std::vector<size_t> both;
  // std::set_intersection needs both index lists sorted ascending. The result keeps compiled
  // order, so the first rule kept is the earliest.
  std::set_intersection(bySrc.begin(), bySrc.end(), byDst.begin(), byDst.end(), std::back_inserter(both));
  std::optional<size_t> first;
  // With a port, the loop stops at the first rule whose range holds it. Without one, the first
  // rule decides and the distinct ranges of all matching rules are collected in order.
  for (size_t r : both) {
    // Make checked that every compiled rule has exactly one port range.
    const PortRange& p = rules[r].DstPorts[0];
    if (to.port && !PortIn(p, *to.port)) continue;
    if (!first) first = r;
    if (to.port) break;
    if (std::find(out.ports.begin(), out.ports.end(), p) == out.ports.end()) out.ports.push_back(p);
  }
  if (first) {
    // origins maps the deciding rule back to its policy entry and destination index.
    auto [entry, dst] = s.origins[*first];
    out.allowed = true;
    out.entry = s.Explain(entry, dst, from, to);
    out.reason = fmt::format("acls[{}] allows {} to reach {}", entry, Describe(from), Target(to));
    return out;
  }
  out.closest = s.Closest(from, to);
  out.reason = fmt::format("no entry allows {} to reach {}", Describe(from), Target(to));
  return out;
}

namespace {

// node_count can exceed the length of nodes, which is capped at kListedNodes.
json::Map IdentityJSON(const IdentityExplanation& i) {
  json::Map m;
  m["identity"] = i.identity;
  m["nodes"] = i.nodes;
  m["node_count"] = i.nodeCount;
  m["addresses"] = i.addresses;
  m["matches"] = i.matches;
  return m;
}

json::Map EntryJSON(const EntryExplanation& e) {
  json::Map m;
  m["index"] = e.index;
  m["text"] = e.text;
  json::Map src = json::Map::array();
  for (const auto& s : e.src) src.push_back(IdentityJSON(s));
  m["src"] = src;
  m["dst"] = e.dst;
  // Both are null when the entry has no resolved destination.
  m["dst_identity"] = e.dst.empty() ? json::Map() : IdentityJSON(e.dstIdentity);
  m["ports"] = e.dst.empty() ? json::Map() : json::Map(PortText(e.ports));
  json::Map mis = json::Map::array();
  for (const auto& x : e.mismatches) {
    json::Map one;
    one["what"] = x.what;
    one["message"] = x.message;
    mis.push_back(one);
  }
  m["mismatches"] = mis;
  return m;
}

json::Map EndpointJSON(const Endpoint& e) {
  json::Map m;
  m["name"] = e.name;
  m["node_id"] = e.id;
  // An empty string when there is no address. The port key is present only when a port was asked.
  m["address"] = e.addr ? e.addr->String() : "";
  if (e.port) m["port"] = *e.port;
  return m;
}

// With 53 nodes, it prints 50 names, "and 3 more", then the written blocks. With no nodes and no
// blocks, it prints "nothing".
void Lines(std::string& out, const std::string& label, const IdentityExplanation& i, const char* indent) {
  std::vector<std::string> parts = i.nodes;
  if (i.nodeCount > i.nodes.size()) parts.push_back(fmt::format("and {} more", i.nodeCount - i.nodes.size()));
  for (const auto& a : i.addresses) parts.push_back(a);
  std::string what = parts.empty() ? "nothing" : Join(parts, ", ");
  out += fmt::format("{}{} {} -> {}{}\n", indent, label, i.identity, what, i.matches ? "  (matches)" : "");
}

// Mismatch lines come first. The destination identity uses a blank three-space label so it lines
// up under its dst line.
void EntryLines(std::string& out, const EntryExplanation& e) {
  out += fmt::format("  acls[{}] {}\n", e.index, e.text);
  for (const auto& m : e.mismatches) out += fmt::format("    no: {}\n", m.message);
  for (const auto& s : e.src) Lines(out, "src", s, "    ");
  if (!e.dst.empty()) {
    out += fmt::format("    dst {} (ports {})\n", e.dst, PortText(e.ports));
    Lines(out, "   ", e.dstIdentity, "    ");
  }
}

}  // namespace

json::Map ExplanationJSON(const Explanation& e) {
  json::Map m;
  m["allowed"] = e.allowed;
  m["reason"] = e.reason;
  m["policy"] = e.policy;
  m["from"] = EndpointJSON(e.from);
  m["to"] = EndpointJSON(e.to);
  // null when no entry allowed the connection.
  m["entry"] = e.entry ? EntryJSON(*e.entry) : json::Map();
  json::Map closest = json::Map::array();
  for (const auto& c : e.closest) closest.push_back(EntryJSON(c));
  m["closest"] = closest;
  json::Map ports = json::Map::array();
  for (const auto& p : e.ports) ports.push_back(PortText(p));
  m["ports"] = ports;
  m["via"] = e.via;
  return m;
}

// The closest entries are printed only for a refusal, even if the list is filled.
std::string ExplanationText(const Explanation& e) {
  std::string out = fmt::format("{}: {}\n", e.allowed ? "allowed" : "refused", e.reason);
  if (!e.via.empty()) out += fmt::format("  through the approved routes of {}\n", Join(e.via, ", "));
  if (!e.ports.empty()) {
    std::vector<std::string> ps;
    for (const auto& p : e.ports) ps.push_back(PortText(p));
    out += fmt::format("  ports allowed: {}\n", Join(ps, ", "));
  }
  if (e.entry) EntryLines(out, *e.entry);
  if (!e.allowed && !e.closest.empty()) {
    out += "closest entries:\n";
    for (const auto& c : e.closest) EntryLines(out, c);
  }
  return out;
}

}  // namespace korvel::acl
