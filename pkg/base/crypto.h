// Small primitives over OpenSSL shared by both programs.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel {

Status RandomBytes(void* out, size_t n);
Result<std::string> RandomBytes(size_t n);
// 32 random bytes as 64 lowercase hexadecimal characters.
Result<std::string> RandomHex32();
// Random version-4 UUID in its 36-character canonical text.
std::string NewUUID();

std::string Sha256(std::string_view data);     // 32 raw bytes
std::string Sha256Hex(std::string_view data);  // 64 lowercase hex characters
std::string HmacSha256(std::string_view key, std::string_view data);

// False when the lengths differ; otherwise compares every byte.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace korvel
