// The access-policy language: a JSON document with // comments that says
// which nodes may open connections to which addresses and ports, and its
// compilation into filter rules over concrete addresses.
//
// A mesh without a policy is open; a mesh with one allows only what an
// "accept" entry allows. That difference is carried as Rules: std::nullopt is
// "no policy" (every peer visible, no rules sent), an empty vector is "a
// policy that allows nothing". Nothing here may collapse the two.
//
// Everything in this file is pure: no database, no caches, no state between
// calls; any number of compilations may run at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/netaddr/netaddr.h"

namespace korvel::acl {

using netaddr::Addr;
using netaddr::Prefix;

// ---- The document -------------------------------------------------------

struct ACLEntry {
  std::string Action;            // only exactly "accept" counts
  std::vector<std::string> Src;  // identities
  std::vector<std::string> Dst;  // identity ":" port selector
  friend bool operator==(const ACLEntry&, const ACLEntry&) = default;
};

// Map keys are compared with std::less<> so that lookups take string_views.
using StringListMap = std::map<std::string, std::vector<std::string>, std::less<>>;

struct Policy {
  StringListMap Groups;                                   // "group:eng" -> members
  std::map<std::string, std::string, std::less<>> Hosts;  // alias -> CIDR text
  std::vector<ACLEntry> ACLs;
  StringListMap TagOwners;  // only the keys (declared tags) are used
  bool DisableRelay = false;
  friend bool operator==(const Policy&, const Policy&) = default;
};

// Removes // comments the way administrators write them: whole comment lines
// (with the blank lines in front of them) and trailing comments that are not
// followed by a double quote on their line. Only comments and white space are
// removed; line breaks that end comments stay.
std::string StripComments(std::string_view text);

// Comments removed, then decoded: keys match fields without regard to case
// (an exact match wins), unknown keys are ignored, null leaves a field empty,
// a value of the wrong JSON type fails. A document that is just null is an
// empty policy. Errors read "acl: parse policy: ...".
Result<Policy> ParsePolicy(std::string_view text);

// The document as JSON (compact): keys as in the document, maps in key
// order, empty maps and lists as null, disableRelay only when true.
std::string EncodePolicy(const Policy& policy);

// ---- Compiled forms -----------------------------------------------------

struct PortRange {
  uint16_t First = 0;
  uint16_t Last = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

struct FilterRule {
  std::vector<Prefix> SrcCIDRs;
  std::vector<Prefix> DstCIDRs;
  std::vector<PortRange> DstPorts;  // exactly one in a compiled rule
  friend bool operator==(const FilterRule&, const FilterRule&) = default;
};

// std::nullopt: no policy. An empty vector: a policy that allows nothing.
using Rules = std::optional<std::vector<FilterRule>>;

// What compilation knows of a node.
struct NodeInfo {
  std::string NodeKey;
  std::vector<Addr> IPs;
  std::string User;
  std::vector<std::string> Tags;
};

// A node's stored tag list: split at ",", trimmed, empty pieces dropped.
std::vector<std::string> SplitTags(std::string_view tags);

// NodeInfo from a node record's columns: the address as a one-element list,
// or none when the text is empty or does not parse.
NodeInfo MakeNodeInfo(std::string nodeKey, std::string_view ipAddress, std::string user, std::string_view tags);

// "*" is 0 to 65535, "n" is n to n, "a-b" is a to b (not reordered). Errors
// read "invalid port \"x\": <reason>" for the part that failed.
Result<PortRange> ParsePortRange(std::string_view spec);

// Lenient compilation: owners and tags that no node has resolve to nothing.
// No policy gives no rules (std::nullopt) and no error.
Result<Rules> CompilePolicy(const std::optional<Policy>& policy, std::span<const NodeInfo> nodes);

// Strict compilation, keeping only its error: owners that no node has and
// tags that no node carries and tagOwners does not declare are refused.
Status ValidatePolicy(const std::optional<Policy>& policy, std::span<const NodeInfo> nodes);

// Some rule's sources contain src and its destinations contain dst (ports are
// not looked at).
bool EvaluateAnyPort(const std::vector<FilterRule>& rules, Addr src, Addr dst);

// Some rule's sources overlap src and its destinations overlap dst.
bool PrefixesMayTalk(const std::vector<FilterRule>& rules, const Prefix& src, const Prefix& dst);

// For some route, traffic may flow from addr's single-address prefix to the
// route or from the route to it.
bool routesMayTalk(const std::vector<FilterRule>& rules, Addr addr, const std::vector<Prefix>& routes);

// ---- Applying the rules to one node -----------------------------------

// The two columns of a node record that visibility needs, as stored: the
// address text (may be empty or unparsable) and the comma-joined approved
// routes. Non-owning: the texts must outlive the view.
struct PeerView {
  std::string_view IPAddress;
  std::string_view ApprovedRoutes;

  PeerView() = default;
  PeerView(std::string_view ipAddress, std::string_view approvedRoutes = {})
      : IPAddress(ipAddress), ApprovedRoutes(approvedRoutes) {}
  // Any record with IPAddress and ApprovedRoutes text members (NodeModel).
  template <typename T>
  requires(!std::same_as<T, PeerView> && std::convertible_to<const decltype(T::IPAddress)&, std::string_view> &&
           std::convertible_to<const decltype(T::ApprovedRoutes)&, std::string_view>)
      PeerView(const T& node)  // NOLINT(google-explicit-constructor)
      : IPAddress(node.IPAddress), ApprovedRoutes(node.ApprovedRoutes) {}
};

// Indices, in order, of the candidates that `node` may see: a candidate is
// visible when either side may reach the other on any port, directly or
// through an approved route of either side. A node whose address does not
// parse sees nobody; a candidate whose address does not parse is not seen.
std::vector<size_t> visiblePeerIndices(const std::vector<FilterRule>& rules, const PeerView& node,
                                       std::span<const PeerView> candidates);

// Which rules' source or destination lists contain an address, answered by
// lookup: single addresses are indexed, rules holding wider prefixes are
// tested one by one. Immutable after construction.
class RuleIndex {
 public:
  RuleIndex() = default;
  explicit RuleIndex(const std::vector<FilterRule>& rules);
  // Indices, ascending, of the rules whose sources (or destinations)
  // contain a; rules must be the rules the index was made from.
  std::vector<size_t> Containing(const std::vector<FilterRule>& rules, Addr a, bool sources) const;

 private:
  struct Side {
    std::vector<std::pair<Addr, size_t>> hosts;  // sorted
    std::vector<size_t> wide;                    // rules with a wider prefix on this side
  };
  Side src_, dst_;
};

// The candidates of many visibility questions, prepared once: addresses
// parsed and indexed, approved routes parsed. Immutable after construction:
// safe to share between threads. The views need not outlive it.
class PeerIndex {
 public:
  explicit PeerIndex(std::span<const PeerView> candidates);
  // visiblePeerIndices(rules, node, the candidates). index, when given, is
  // an index of rules.
  std::vector<size_t> Visible(const std::vector<FilterRule>& rules, const PeerView& node,
                              const RuleIndex* index = nullptr) const;
  size_t size() const { return size_; }

 private:
  struct Routed {
    size_t index;
    std::vector<Prefix> routes;
  };
  size_t size_ = 0;
  std::vector<std::optional<Addr>> addrs_;
  std::vector<std::pair<Addr, size_t>> byAddr_;  // sorted
  std::vector<Routed> routed_;                   // by index
};

// The candidates (records of any type convertible to PeerView) that `node`
// may see, in their order. No policy: every candidate.
template <typename T>
std::vector<T> visiblePeers(const std::vector<FilterRule>& rules, const T& node, const std::vector<T>& candidates) {
  std::vector<PeerView> views(candidates.begin(), candidates.end());
  std::vector<T> out;
  for (size_t i : visiblePeerIndices(rules, PeerView(node), views)) out.push_back(candidates[i]);
  return out;
}
template <typename T>
std::vector<T> visiblePeers(const Rules& rules, const T& node, const std::vector<T>& candidates) {
  if (!rules) return candidates;
  return visiblePeers(*rules, node, candidates);
}

// The rules about traffic into `node`: each rule's destinations narrowed to
// those that contain the node's address or overlap one of its approved
// routes; rules left without destinations are dropped. A node whose address
// does not parse gets no rules (an empty list).
std::vector<FilterRule> inboundRules(const std::vector<FilterRule>& rules, const PeerView& node);
// No policy stays no policy.
Rules inboundRules(const Rules& rules, const PeerView& node);

// Whether a destination prefix is about traffic into a node: it contains the
// node's address or overlaps one of its approved routes.
bool ConcernsNode(const Prefix& dst, Addr node, std::span<const Prefix> nodeRoutes);

// ---- One compilation serving every node of a set -----------------------

// A mesh's netmaps each compile the policy over the same node set, each with
// the requesting node moved to the front; the compiled address lists then
// differ only in where that node's addresses sit. SharedRules compiles once,
// in the set's own order, and answers for any node of the set what that
// node's own compilation would give: the same visible peers (visibility
// does not depend on order) and the same inbound rules, lists in the same
// order. Immutable after Compile: safe to share between threads.
class SharedRules {
 public:
  SharedRules();
  SharedRules(SharedRules&&) noexcept;
  SharedRules& operator=(SharedRules&&) noexcept;
  ~SharedRules();

  // Lenient compilation over nodes, as CompilePolicy; the node infos need
  // not outlive the result.
  static Result<SharedRules> Compile(const std::optional<Policy>& policy, std::span<const NodeInfo> nodes);

  // The rules in the set's order (std::nullopt: no policy), and their index.
  const Rules& rules() const { return rules_; }
  const RuleIndex& index() const { return index_; }

  // inboundRules(CompilePolicy(policy, set with nodes[node] moved to the
  // front), view), where view is that node's.
  Rules InboundFor(size_t node, const PeerView& view) const;

 private:
  struct State;
  Rules rules_;
  RuleIndex index_;
  std::unique_ptr<State> state_;
};

// ---- One identity at a time ---------------------------------------------

// What one identity resolves to in a lenient compilation over a node set:
// the compiler's own address list, and for each address the index of the
// node it was taken from (a tag or an owner names nodes), or kWritten for
// an address the policy wrote itself (*, a CIDR, an address, a host).
struct Resolved {
  static constexpr size_t kWritten = static_cast<size_t>(-1);
  std::vector<Prefix> prefixes;
  std::vector<size_t> nodes;  // parallel to prefixes
};

// Resolves identities one by one with the compiler's resolver, so that an
// explanation shows exactly what the compilation put in a rule. Holds its
// own copy of the policy and of what it needs of the nodes.
class IdentityResolver {
 public:
  IdentityResolver(const Policy& policy, std::span<const NodeInfo> nodes);
  IdentityResolver(IdentityResolver&&) noexcept;
  IdentityResolver& operator=(IdentityResolver&&) noexcept;
  ~IdentityResolver();
  // The errors are the compiler's (without its "acl: resolve ..." prefix).
  Result<Resolved> Resolve(std::string_view identity);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvel::acl
