// Operator passwords: Argon2id in the PHC text form
// ($argon2id$v=19$m=...,t=...,p=...$salt$key, unpadded standard Base64).
//
// Each hash holds its memory cost (64 MiB by default) while it runs, so at
// most one hash per processor core runs at a time; the others wait.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel::server {

// Argon2id parameters: passes, memory in KiB, parallelism.
struct OperatorPasswordCost {
  uint32_t Time = 0;
  uint32_t Memory = 0;
  uint8_t Threads = 0;
};
inline constexpr OperatorPasswordCost kDefaultOperatorPasswordCost{2, 65536, 2};

// Aborts the process when randomness fails: no caller could answer that
// sensibly. A failure of the hash itself (the library refusing the cost, or
// its memory not to be had) is returned.
[[nodiscard]] Result<std::string> hashOperatorPassword(std::string_view password, OperatorPasswordCost cost);
// False for a wrong password and for any text that is not a hash we made.
bool verifyOperatorPassword(std::string_view encoded, std::string_view password);
// 18 random bytes as unpadded base64url (24 characters).
Result<std::string> generateOperatorPassword();

}  // namespace korvel::server
