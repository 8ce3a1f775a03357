/*
 * String helpers used across the program: message quoting, trimming, splitting and joining, hex
 * and Base64 codecs, strict integer parsing, UTF-8 checks, length capping, HTML escaping and
 * percent decoding. Quote and CapText follow UTF-8 byte rules so that multi-byte characters are
 * copied or cut whole. Quote and HexEncode share one lower-case digit table. Encode and Decode
 * take the alphabet and the padding choice, and back all four public Base64 functions. The
 * decoders return nullopt on malformed input rather than a partial result.
 */
#include "pkg/base/strings.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace korvel {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 and above would exceed
  // U+10FFFF, so the ranges below leave them out.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong three- and four-byte forms, code points above U+10FFFF and surrogates; e.g.
  // E0 80 AF builds 0x2F, which is below 0x800, so it returns 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Walks s one UTF-8 sequence at a time: valid multi-byte characters are copied raw, invalid bytes
// become \xNN, and single bytes get C-style escapes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = Utf8Len(s, i);
    // An invalid byte is escaped alone and scanning resumes at the next byte, so a bad lead byte
    // does not swallow the bytes after it.
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// Only these six ASCII bytes count as space; every other byte, including non-ASCII bytes, is kept.
std::string TrimSpace(std::string_view s) {
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && space(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// substr clamps to the length of s, so a p longer than s compares unequal and gives false.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Yields one more piece than there are separator matches, so adjacent or trailing separators give
// empty pieces and an empty s gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// An empty s gives one empty piece from Split, which is then dropped, so the result is empty.
std::vector<std::string> SplitAndTrim(std::string_view s) {
  std::vector<std::string> out;
  for (auto& piece : Split(s, ",")) {
    std::string t = TrimSpace(piece);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Any non-hex character makes the whole result nullopt; there is no partial decode.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  // Four characters per started group of three bytes; e.g. 4 bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    out += alpha[v & 63];
  }
  // One or two leftover bytes are zero-filled to 24 bits and give two or three characters; e.g.
  // URL-safe FB FF packs to 0xFBFF00, whose 6-bit groups 62, 63 and 60 give "-_8".
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    if (rest == 2) out += alpha[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> Decode(std::string_view in, const char* alpha, bool pad) {
  // Bytes outside the alphabet map to -1 and cause rejection, so whitespace and any '=' that is
  // left over after stripping are refused.
  int table[256];
  std::fill(std::begin(table), std::end(table), -1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alpha[i])] = i;
  size_t padCount = 0;
  if (pad) {
    if (in.size() % 4) return std::nullopt;
    while (padCount < 2 && padCount < in.size() && in[in.size() - 1 - padCount] == '=') ++padCount;
    in = in.substr(0, in.size() - padCount);
  }
  // A lone leftover character carries only 6 bits, less than a byte, so such lengths fail in both
  // forms.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Bits accumulate six at a time, and a byte is emitted whenever eight are available; only the
  // low bits of acc are read.
  for (char c : in) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Non-canonical trailing bits are refused, as strict decoders do.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // The count of stripped '=' must match what the remaining length needs: 3 leftover characters
  // need one, 2 need two, and none need zero.
  if (pad && padCount != (in.size() % 4 == 0 ? 0 : 4 - in.size() % 4)) return std::nullopt;
  return out;
}
}  // namespace

std::string Base64Encode(std::string_view b) { return Encode(b, kStd, true); }
std::string Base64URLEncodeRaw(std::string_view b) { return Encode(b, kURL, false); }
std::optional<std::string> Base64Decode(std::string_view s) { return Decode(s, kStd, true); }
std::optional<std::string> Base64URLDecodeRaw(std::string_view s) { return Decode(s, kURL, false); }

// from_chars takes a leading minus but not a plus, so one '+' is stripped; a lone "+", trailing
// bytes or an out-of-range value give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body[0] == '+') body.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || p != body.data() + body.size() || body.empty()) return std::nullopt;
  return v;
}

}  // namespace korvel

#include <cstring>

namespace korvel {
// Lower-cases the first letter only when the second is not also upper case, so a text that opens
// with an acronym keeps its capitals.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Decodes each sequence and compares it with the smallest code point its length may carry, so C0
// AF (0x2F in two bytes) fails.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp, min;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string CapText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s is longer than max, so s[max] exists and is the first byte dropped; while it is a
  // continuation byte the cut moves left, e.g. "a\xC3\xA9z" with max 2 keeps "a".
  size_t n = max;
  // Back up over continuation bytes so a multi-byte character is not split.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return fmt::format("{} ...(cut from {} bytes)", s.substr(0, n), s.size());
}

// UTF-8 sequences pass through unchanged because none of their bytes equals one of the five ASCII
// characters.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace, bool strict) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two characters must follow '%'; a '%' in the last two positions gets -1 for both digits
      // and counts as malformed.
      int hi = i + 2 < s.size() ? hex(s[i + 1]) : -1, lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
      if (strict) return std::nullopt;
    }
    // A malformed '%' is kept literally when not strict, and decoded bytes skip the '+' test, so
    // %2B stays a plus.
    out += (plusIsSpace && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

}  // namespace korvel
