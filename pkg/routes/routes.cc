/*
 * Checks subnet route texts against the route rules and converts routes between prefix values and
 * their stored comma-joined text. ParseOne applies the rules one at a time and returns the first
 * broken rule's message. Validate applies ParseOne to a whole advertised list and normalises the
 * result. parseStoredRoutes reads a stored column leniently, keeping only what ParseOne accepts.
 */
#include "pkg/routes/routes.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/base/strings.h"

namespace korvel::routes {

const Sentinel ErrRouteNotAdvertised("route is not advertised by this node");
const Sentinel ErrRouteOverlapsApproved("route overlaps one approved for another node");

const Prefix& MeshRange() {
  // The range is built once, on first use, and shared by every caller.
  static const Prefix range(netaddr::Addr::V4(100, 64, 0, 0), 10);
  return range;
}

std::vector<std::string> Parse(std::string_view text) { return SplitAndTrim(text); }

namespace {

std::string_view Trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // Empty or all-space input yields the empty view, which ParseOne then reports as not a CIDR
  // prefix.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

Result<Prefix> ParseOne(std::string_view text) {
  const std::string_view t = Trimmed(text);
  auto p = Prefix::Parse(t);
  if (!p) return Fail(fmt::format("route {} is not a CIDR prefix", Quote(t)));
  if (!p->addr().Is4()) return Fail(fmt::format("route {}: only IPv4 prefixes can be routed", Quote(t)));
  if (p->Masked() != *p)
    return Fail(fmt::format("route {} has host bits set; did you mean {}?", Quote(t), p->Masked().String()));
  if (p->Bits() < kMinRouteBits)
    return Fail(fmt::format("route {} is too broad: a subnet route is a LAN, not an exit node", Quote(t)));
  if (p->Overlaps(MeshRange()))
    return Fail(fmt::format("route {} overlaps the mesh range {}", Quote(t), MeshRange().String()));
  return *p;
}

Result<std::vector<Prefix>> Validate(const std::vector<std::string>& texts) {
  // The count is checked on the raw list before parsing. So 33 copies of one route are refused,
  // even though they would dedup to one.
  if (texts.size() > kMaxRoutes)
    return Fail(fmt::format("{} routes advertised, at most {} allowed", texts.size(), kMaxRoutes));
  std::vector<Prefix> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto p = ParseOne(t);
    if (!p) return Fail(p.error());
    out.push_back(*p);
  }
  // std::unique removes only adjacent equal prefixes, so the sort must come first.
  std::sort(out.begin(), out.end(), [](const Prefix& a, const Prefix& b) { return comparePrefixes(a, b) < 0; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::vector<std::string>> Strings(const std::vector<Prefix>& routes) {
  if (routes.empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(routes.size());
  for (const auto& r : routes) out.push_back(r.String());
  return out;
}

std::string Join(const std::vector<Prefix>& routes) {
  std::string out;
  for (size_t i = 0; i < routes.size(); ++i) {
    if (i) out += ',';
    out += routes[i].String();
  }
  return out;
}

std::strong_ordering comparePrefixes(const Prefix& a, const Prefix& b) {
  if (auto c = a.addr() <=> b.addr(); c != 0) return c;
  return a.Bits() <=> b.Bits();
}

std::vector<Prefix> parseStoredRoutes(std::string_view stored) {
  std::vector<Prefix> out;
  // Most nodes route nothing: keep that case free of allocations.
  if (stored.find_first_not_of(" \t\r\n\v\f,") == std::string_view::npos) return out;
  size_t start = 0;
  // The <= lets the text after the last comma, even an empty one, be read. The loop ends once
  // comma reaches the end and start moves past it.
  while (start <= stored.size()) {
    size_t comma = stored.find(',', start);
    if (comma == std::string_view::npos) comma = stored.size();
    std::string_view piece = Trimmed(stored.substr(start, comma - start));
    if (!piece.empty()) {
      if (auto p = ParseOne(piece)) out.push_back(*p);
    }
    // Stepping past the comma means that empty pieces between doubled commas are trimmed to
    // nothing and skipped.
    start = comma + 1;
  }
  return out;
}

}  // namespace korvel::routes
