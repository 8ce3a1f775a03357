// Subnet routes: the rules a route must satisfy and the comma-joined text in
// which a node record keeps its advertised and approved routes.
//
// A route is an IPv4 prefix of length 8 or more, without host bits, outside
// the mesh's own address range. Routes are LANs behind a node, never a whole
// internet (that would make the node an exit node) and never the overlay
// itself.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/netaddr/netaddr.h"

namespace korvel::routes {

using netaddr::Prefix;

// At most this many routes per node (counted as received).
inline constexpr size_t kMaxRoutes = 32;
// The shortest route length accepted.
inline constexpr int kMinRouteBits = 8;
// The overlay's own address space; no route may overlap it.
const Prefix& MeshRange();  // 100.64.0.0/10

extern const Sentinel ErrRouteNotAdvertised;     // "route is not advertised by this node"
extern const Sentinel ErrRouteOverlapsApproved;  // "route overlaps one approved for another node"

// The non-empty, trimmed pieces of a comma-separated text, in order.
std::vector<std::string> Parse(std::string_view text);

// One route text (surrounding white space ignored), or the error of the
// first rule it breaks.
Result<Prefix> ParseOne(std::string_view text);

// At most kMaxRoutes texts, each accepted by ParseOne; the result has
// duplicates removed and is sorted by comparePrefixes.
Result<std::vector<Prefix>> Validate(const std::vector<std::string>& texts);

// The prefix texts in order; no list at all (std::nullopt, JSON null) for no
// routes.
std::optional<std::vector<std::string>> Strings(const std::vector<Prefix>& routes);

// The stored form: prefix texts joined with "," (the empty text for none).
std::string Join(const std::vector<Prefix>& routes);

// By address first, then by prefix length, shorter first.
std::strong_ordering comparePrefixes(const Prefix& a, const Prefix& b);

// Reads a stored column: every piece that ParseOne accepts, in stored order.
// Pieces refused by today's rules are dropped silently, so that a record
// written under older rules still reads.
std::vector<Prefix> parseStoredRoutes(std::string_view stored);

}  // namespace korvel::routes
