// Authenticator codes (TOTP: HMAC-SHA1, 6 digits, 30-second steps) and
// their secrets (unpadded Base32).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace korvel::server {

// 20 random bytes as unpadded Base32 (32 characters).
Result<std::string> GenerateTOTPSecret();
// The authenticator key URI, parameters in alphabetical order.
std::string OTPAuthURI(std::string_view issuer, std::string_view username, std::string_view secret);

// Building blocks, exposed for tests and tools.
Result<std::string> decodeTOTPSecret(std::string_view secret);
std::string totpCodeForStep(std::string_view key, int64_t step);
// (step, matched); of several matches among T-1, T, T+1 the last wins.
std::pair<int64_t, bool> matchTOTP(std::string_view secret, std::string_view code, Time t);
std::string Base32EncodeRaw(std::string_view bytes);

}  // namespace korvel::server
