/*
 * Parses and prints IPv4 and IPv6 addresses and CIDR prefixes, and splits host:port text. Each
 * core parser returns a fixed reason string, or nullptr on success. The Parse methods drop the
 * reason and return nullopt, while ParseAddr and ParsePrefix wrap it in an error that quotes the
 * input. MaskOf turns a prefix length into masks over the address's Hi and Lo halves, with IPv4 in
 * the low 32 bits of Lo, and Masked, Last, Contains and Overlaps share it.
 */
#include "pkg/netaddr/netaddr.h"

#include <fmt/format.h>

#include "pkg/base/strings.h"

namespace korvel::netaddr {

namespace {

// Parsers report a fixed reason (nullptr on success) so that the fast paths
// build no strings.
using Reason = const char*;

Reason ParseV4(std::string_view s, uint32_t& out) {
  uint32_t v = 0;
  int fields = 0;
  size_t i = 0;
  while (true) {
    if (i >= s.size()) return fields == 0 ? "empty" : "IPv4 field must have at least one digit";
    if (s[i] < '0' || s[i] > '9') return "unexpected character in IPv4 address";
    size_t start = i;
    uint32_t f = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start >= 3) return "IPv4 field has value >255";
      f = f * 10 + static_cast<uint32_t>(s[i] - '0');
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return "IPv4 field has octet with leading zero";
    if (f > 255) return "IPv4 field has value >255";
    v = v << 8 | f;
    ++fields;
    if (fields == 4) {
      if (i != s.size()) return "trailing characters in IPv4 address";
      out = v;
      return nullptr;
    }
    if (i >= s.size()) return "IPv4 address too short";
    if (s[i] != '.') return "unexpected character in IPv4 address";
    ++i;
  }
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 without zone. Groups of 1 to 4 hex digits, at most one "::", an
// optional dotted IPv4 tail in the last 32 bits.
Reason ParseV6(std::string_view s, uint64_t& hi, uint64_t& lo) {
  // Groups are stored in the order read. When "::" appears, ellipsis records how many groups came
  // before it, and the groups after it are moved to the end once all are read.
  uint16_t groups[8] = {};
  int n = 0;          // groups written
  int ellipsis = -1;  // group index where "::" stands
  size_t i = 0;
  // A leading "::" is handled here because the loop expects a field at the start; a bare "::" is
  // the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      hi = lo = 0;
      return nullptr;
    }
  }
  while (i < s.size()) {
    if (n == 8) return "trailing garbage after address";
    size_t start = i;
    uint32_t g = 0;
    while (i < s.size() && HexVal(s[i]) >= 0) {
      // A fifth hex digit is refused, so g never exceeds 16 bits.
      if (i - start >= 4) return "IPv6 field has value >=2^16";
      g = g << 4 | static_cast<uint32_t>(HexVal(s[i]));
      ++i;
    }
    if (i < s.size() && s[i] == '.') {
      // Dotted IPv4 tail: needs room for two groups and must end the text.
      if (ellipsis < 0 && n != 6) return "embedded IPv4 address must replace the final 2 fields of the address";
      if (n + 2 > 8) return "too many fields";
      uint32_t v4 = 0;
      if (ParseV4(s.substr(start), v4) != nullptr) return "invalid embedded IPv4 address";
      groups[n++] = static_cast<uint16_t>(v4 >> 16);
      groups[n++] = static_cast<uint16_t>(v4);
      // ParseV4 has taken the rest of the text, so nothing can follow the tail.
      i = s.size();
      break;
    }
    if (i == start) return "each colon-separated field must have at least one digit";
    groups[n++] = static_cast<uint16_t>(g);
    if (i == s.size()) break;
    if (s[i] != ':') return "unexpected character";
    ++i;
    // A second colon right after the separator marks "::". Setting ellipsis to n keeps the groups
    // already read at the front.
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return "multiple :: in address";
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return "trailing colon";
    }
  }
  if (ellipsis < 0) {
    if (n != 8) return "address string too short";
  } else {
    // Eight groups plus "::" would leave no zero group, so this is refused.
    if (n == 8) return "the :: must expand to at least one field of zeros";
    // Move the groups after "::" to the end.
    int tail = n - ellipsis;
    // For "1::2:3", n=3, ellipsis=1 and tail=2: groups 2 and 3 go to slots 6 and 7, and slots 1 to
    // 5 are zeroed. Copying from the back never overwrites an unread group, because every source
    // index is below its destination.
    for (int k = 0; k < tail; ++k) groups[7 - k] = groups[n - 1 - k];
    for (int k = ellipsis; k < 8 - tail; ++k) groups[k] = 0;
  }
  hi = lo = 0;
  for (int k = 0; k < 4; ++k) hi = hi << 16 | groups[k];
  for (int k = 4; k < 8; ++k) lo = lo << 16 | groups[k];
  return nullptr;
}

// A '.' before the first ':' or '%' makes the whole text IPv4, so a later colon or zone fails in
// ParseV4. A '%' starts a zone only after a colon, and the zone is cut off and not kept in the
// result.
Reason ParseAddrCore(std::string_view s, bool allowZone, Addr& out) {
  if (s.empty()) return "empty";
  for (char c : s) {
    if (c == '.') {
      uint32_t v = 0;
      if (Reason r = ParseV4(s, v)) return r;
      out = Addr::V4(v);
      return nullptr;
    }
    if (c == ':' || c == '%') break;
  }
  size_t pct = s.find('%');
  if (pct != std::string_view::npos) {
    // A '%' with no colon before it, as in "1%eth0", is not an address.
    if (s.find(':') == std::string_view::npos || s.find(':') > pct) return "unable to parse IP";
    if (!allowZone) return "IPv6 zones cannot be present in a prefix";
    if (pct + 1 == s.size()) return "zone must be a non-empty string";
    s = s.substr(0, pct);
  }
  if (s.find(':') == std::string_view::npos) return "unable to parse IP";
  uint64_t hi = 0, lo = 0;
  if (Reason r = ParseV6(s, hi, lo)) return r;
  out = Addr::V6(hi, lo);
  return nullptr;
}

Reason ParsePrefixCore(std::string_view s, Prefix& out) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return "no '/'";
  Addr a;
  if (Reason r = ParseAddrCore(s.substr(0, slash), /*allowZone=*/false, a)) return r;
  std::string_view bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return "bad bits after slash";
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return "bad bits after slash";
    n = n * 10 + (c - '0');
  }
  if (bits.size() > 1 && bits[0] == '0') return "bad bits after slash";
  if (n > a.BitLen()) return "prefix length out of range";
  out = Prefix(a, n);
  return nullptr;
}

struct Mask {
  uint64_t hi, lo;
};

// n is the length in the 128-bit space. For an IPv4 /24, n = 120: hi is all ones and lo has its
// top 56 bits set, so the low 32 bits have their top 24 bits set.
constexpr Mask MaskOf(int bits, int len) {
  // IPv4 lives in the low 32 bits: its length counts from bit 96.
  int n = bits == 32 ? len + 96 : len;
  Mask m{};
  // n of 0, or of 64 and above, is handled separately because shifting a 64-bit value by 64 is
  // undefined.
  m.hi = n >= 64 ? ~uint64_t{0} : (n == 0 ? 0 : ~uint64_t{0} << (64 - n));
  m.lo = n <= 64 ? 0 : (n >= 128 ? ~uint64_t{0} : ~uint64_t{0} << (128 - n));
  return m;
}

void AppendV4(std::string& out, uint32_t v) {
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

}  // namespace

std::optional<Addr> Addr::Parse(std::string_view text) {
  Addr a;
  if (ParseAddrCore(text, /*allowZone=*/true, a) != nullptr) return std::nullopt;
  return a;
}

Result<Addr> ParseAddr(std::string_view text) {
  Addr a;
  if (Reason r = ParseAddrCore(text, /*allowZone=*/true, a))
    return Fail(fmt::format("invalid IP address {}: {}", Quote(text), r));
  return a;
}

std::string Addr::String() const {
  std::string out;
  if (Is4()) {
    AppendV4(out, V4Value());
    return out;
  }
  if (!Is6()) return "invalid IP";
  // IPv4-mapped addresses print as "::ffff:" followed by the dotted quad, not as hex groups.
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, V4Value());
    return out;
  }
  uint16_t g[8];
  for (int k = 0; k < 4; ++k) g[k] = static_cast<uint16_t>(hi_ >> (48 - 16 * k));
  for (int k = 0; k < 4; ++k) g[4 + k] = static_cast<uint16_t>(lo_ >> (48 - 16 * k));
  // The longest run of two or more zero groups is written "::" (the first
  // one on a tie).
  int bestStart = -1, bestLen = 1;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && g[k] == 0) ++k;
    if (k - start > bestLen) {
      bestStart = start;
      bestLen = k - start;
    }
  }
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += "::";
      k += bestLen - 1;
      continue;
    }
    // No colon follows "::", which already ends in one. For example, groups 1,0,0,2,0,0,0,3 print
    // as "1:0:0:2::3", since the three-group run is the longest.
    if (k > 0 && k != bestStart + bestLen) out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", g[k]);
  }
  return out;
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  Prefix p;
  if (ParsePrefixCore(text, p) != nullptr) return std::nullopt;
  return p;
}

Result<Prefix> ParsePrefix(std::string_view text) {
  Prefix p;
  if (Reason r = ParsePrefixCore(text, p)) return Fail(fmt::format("invalid CIDR {}: {}", Quote(text), r));
  return p;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  Mask m = MaskOf(addr_.BitLen(), len_);
  Addr a =
      addr_.Is4() ? Addr::V4(static_cast<uint32_t>(addr_.Lo() & m.lo)) : Addr::V6(addr_.Hi() & m.hi, addr_.Lo() & m.lo);
  return Prefix(a, len_);
}

Addr Prefix::Last() const {
  if (!IsValid()) return Addr();
  Mask m = MaskOf(addr_.BitLen(), len_);
  if (addr_.Is4()) return Addr::V4(static_cast<uint32_t>(addr_.Lo() | ~m.lo));
  return Addr::V6(addr_.Hi() | ~m.hi, addr_.Lo() | ~m.lo);
}

bool Prefix::Contains(Addr a) const {
  // Different BitLen values never match, so an IPv4 address is never in an IPv6 prefix, nor the
  // other way round.
  if (!IsValid() || a.BitLen() != addr_.BitLen()) return false;
  Mask m = MaskOf(addr_.BitLen(), len_);
  return ((a.Hi() ^ addr_.Hi()) & m.hi) == 0 && ((a.Lo() ^ addr_.Lo()) & m.lo) == 0;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.BitLen() != o.addr_.BitLen()) return false;
  Mask m = MaskOf(addr_.BitLen(), len_ < o.len_ ? len_ : o.len_);
  return ((o.addr_.Hi() ^ addr_.Hi()) & m.hi) == 0 && ((o.addr_.Lo() ^ addr_.Lo()) & m.lo) == 0;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string out = addr_.String();
  out += '/';
  out += std::to_string(len_);
  return out;
}

// A bracketed host must be followed by ':' and may hold colons. Unbracketed text needs exactly one
// colon, so a bare "::1" gives nullopt. The port may be empty.
std::optional<HostPort> SplitHostPort(std::string_view addr) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::nullopt;
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

// Text that does not split is returned whole as the host.
std::string HostOf(std::string_view addr) {
  if (auto hp = SplitHostPort(addr)) return hp->host;
  return std::string(addr);
}

// Splits at the last colon and strips one pair of brackets, so "[::1]:80" gives ::1 and ":80"
// gives an empty host. Unlike SplitHostPort, it keeps unbracketed colons in the host, so "::1:80"
// gives host "::1".
Result<HostPort> SplitListenAddress(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("address {}: missing port in address", addr));
  HostPort hp{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']')
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  return hp;
}

}  // namespace korvel::netaddr
