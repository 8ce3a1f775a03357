// IP addresses and prefixes, IPv4 and IPv6, as small value types.
//
// Visibility checks and rule compilation parse and compare addresses for
// every peer, so these types never allocate except to build error messages
// and text. An address is 128 bits plus its family; an IPv4 address keeps its
// 32 bits in the low word and is a different address from its IPv4-mapped
// IPv6 form (::ffff:a.b.c.d): a prefix of one family never contains or
// overlaps anything of the other.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel::netaddr {

class Addr {
 public:
  // The invalid (zero) address: not IPv4, not IPv6.
  constexpr Addr() = default;

  static constexpr Addr V4(uint32_t v) { return Addr(0, v, 32); }
  static constexpr Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return V4(uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d);
  }
  static constexpr Addr V6(uint64_t hi, uint64_t lo) { return Addr(hi, lo, 128); }

  // Dotted-quad IPv4 (no leading zeros) or IPv6 text (with an optional
  // embedded IPv4 tail); an IPv6 zone ("%eth0") is accepted and dropped.
  static std::optional<Addr> Parse(std::string_view text);

  constexpr bool IsValid() const { return bits_ != 0; }
  constexpr bool Is4() const { return bits_ == 32; }
  constexpr bool Is6() const { return bits_ == 128; }
  constexpr bool Is4In6() const { return Is6() && hi_ == 0 && (lo_ >> 32) == 0xffff; }
  // The IPv4 address inside an IPv4-mapped IPv6 address; others unchanged.
  constexpr Addr Unmap() const { return Is4In6() ? V4(static_cast<uint32_t>(lo_)) : *this; }
  // 32, 128, or 0 for the invalid address.
  constexpr int BitLen() const { return bits_; }

  constexpr uint64_t Hi() const { return hi_; }
  constexpr uint64_t Lo() const { return lo_; }
  constexpr uint32_t V4Value() const { return static_cast<uint32_t>(lo_); }

  // "100.64.0.1", "fd00::1", "::ffff:1.2.3.4"; "invalid IP" for the zero value.
  std::string String() const;

  // IPv4 before IPv6, then numerically.
  friend constexpr std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
    if (auto c = a.hi_ <=> b.hi_; c != 0) return c;
    return a.lo_ <=> b.lo_;
  }
  friend constexpr bool operator==(const Addr&, const Addr&) = default;

 private:
  constexpr Addr(uint64_t hi, uint64_t lo, uint8_t bits) : hi_(hi), lo_(lo), bits_(bits) {}
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  uint8_t bits_ = 0;
};

// The same as Addr::Parse, with the reason when the text is refused:
// "invalid IP address \"x\": <reason>".
Result<Addr> ParseAddr(std::string_view text);

class Prefix {
 public:
  constexpr Prefix() = default;
  // `len` must be within 0..addr.BitLen(); otherwise the prefix is invalid.
  constexpr Prefix(Addr addr, int len)
      : addr_(addr), len_(addr.IsValid() && len >= 0 && len <= addr.BitLen() ? static_cast<int16_t>(len) : -1) {}

  // Strict CIDR text: address, "/", decimal length without sign or leading
  // zeros. Host bits are kept as written; zones are refused.
  static std::optional<Prefix> Parse(std::string_view text);
  // The single-address prefix (/32 or /128).
  static constexpr Prefix Host(Addr a) { return Prefix(a, a.BitLen()); }

  constexpr bool IsValid() const { return len_ >= 0; }
  constexpr Addr addr() const { return addr_; }
  constexpr int Bits() const { return len_; }
  constexpr bool IsSingleIP() const { return IsValid() && len_ == addr_.BitLen(); }

  // The prefix with every bit beyond the length cleared.
  Prefix Masked() const;
  // The first and last address covered.
  Addr First() const { return Masked().addr_; }
  Addr Last() const;

  // Same family and the first Bits() bits equal (host bits of the prefix are
  // ignored).
  bool Contains(Addr a) const;
  // Same family and one contains the other's first address.
  bool Overlaps(const Prefix& o) const;

  // "10.0.0.0/8", "::/0", "invalid Prefix" for an invalid one.
  std::string String() const;

  // By address (family first), then by length, shorter first.
  friend constexpr std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
    if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
    return a.len_ <=> b.len_;
  }
  friend constexpr bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int16_t len_ = -1;
};

// The same as Prefix::Parse, with the reason when the text is refused:
// "invalid CIDR \"x\": <reason>".
Result<Prefix> ParsePrefix(std::string_view text);

inline bool Contains(const Prefix& p, Addr a) { return p.Contains(a); }
inline bool Overlaps(const Prefix& a, const Prefix& b) { return a.Overlaps(b); }

// Host and port of "host:port", "[v6]:port" (brackets removed) or ":port"
// (empty host). Strict: an unbracketed host with a colon (a bare IPv6
// address) or a missing port separator does not split.
struct HostPort {
  std::string host, port;
};
std::optional<HostPort> SplitHostPort(std::string_view addr);

// The host of a remote address for limiters and audit records: the host
// part when the address splits, else the whole text.
std::string HostOf(std::string_view addr);

// A listen address as the flags take it: everything after the last colon
// is the port and surrounding brackets are removed from the host; fails
// "address X: missing port in address" without a colon.
Result<HostPort> SplitListenAddress(std::string_view addr);

}  // namespace korvel::netaddr
