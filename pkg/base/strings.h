#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Double-quoted with backslash escapes, as operators see names in messages.
std::string Quote(std::string_view s);

std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Split at ",", trim each piece, drop empty pieces; order and duplicates stay.
std::vector<std::string> SplitAndTrim(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view hex);  // either letter case

std::string Base64Encode(std::string_view bytes);             // standard, padded
std::string Base64URLEncodeRaw(std::string_view bytes);       // URL-safe, unpadded
std::optional<std::string> Base64Decode(std::string_view s);  // standard, padded, strict
std::optional<std::string> Base64URLDecodeRaw(std::string_view s);

// Decimal integer with an optional sign and nothing else.
std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace korvel

namespace korvel {
// The system's text for an errno value, in the lower-case form used inside
// longer messages ("address already in use").
std::string ErrnoText(int err);
// s unchanged when it has at most max bytes; otherwise its first max bytes
// (never splitting a UTF-8 sequence) followed by " ...(cut from N bytes)".
// For client-supplied text that goes into logs and audit records.
std::string CapText(std::string_view s, size_t max);
// Well-formed UTF-8: no stray continuation bytes, overlong forms,
// surrogates or code points above U+10FFFF.
bool ValidUTF8(std::string_view s);
// Text safe inside HTML element content and quoted attributes: < > & ' "
// become entities.
std::string HTMLEscape(std::string_view s);
// Decodes %XX escapes, and '+' as a space when plusIsSpace. A malformed
// escape is kept as it is, or makes the result nullopt when strict.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace, bool strict);
}  // namespace korvel
