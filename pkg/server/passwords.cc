/*
 * Hashes and checks operator passwords with Argon2id, stored as text of the form
 * "$argon2id$v=19$m=..,t=..,p=..$salt$key". hashOperatorPassword draws a random salt, derives a
 * 32-byte key and formats the cost with the unpadded Base64 salt and key. verifyOperatorPassword
 * splits that text back, bounds every field, re-derives a key of the stored length from the stored
 * salt and cost, and compares the two. Both hash through argon2id, which holds a slot of one
 * process-wide semaphore while the library runs. generateOperatorPassword only draws random bytes.
 */
#include "pkg/server/passwords.h"

#include <argon2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace korvel::server {

namespace {

constexpr uint32_t kArgon2Version = 19;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
// Caps the m= field a stored hash may ask for at 1048576 KiB (1 GiB), so verifying a crafted hash
// cannot demand more memory than that.
constexpr uint32_t kMaxMemoryKiB = 1048576;

// stderr is flushed by hand because abort does not flush stdio buffers.
[[noreturn]] void fatal(const std::string& line) {
  LogLine(line);
  std::fflush(stderr);
  std::abort();
}

// Standard Base64 without padding.
std::string base64RawStd(std::string_view b) {
  std::string s = Base64Encode(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::optional<std::string> decodeBase64RawStd(std::string_view s) {
  if (s.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(s);
  // No byte string encodes to a length of 1 mod 4 (for example, 5 characters), so such input is
  // refused before padding it out.
  if (padded.size() % 4 == 1) return std::nullopt;
  while (padded.size() % 4) padded += '=';
  return Base64Decode(padded);
}

// Each hash takes its memory cost (64 MiB by default) for as long as it
// runs, so a burst of sign-ins must not run them all at once: at most one
// per processor core hashes, the others wait their turn.
std::counting_semaphore<256>& hashSlots() {
  // The static is built once, on first use. hardware_concurrency may report 0, so the clamp keeps
  // at least one slot and at most the semaphore's limit of 256.
  static std::counting_semaphore<256> slots(
      static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 256u)));
  return slots;
}

// Argon2id, version 19. False when the library refuses the parameters.
int argon2id(std::string_view password, std::string_view salt, uint32_t time, uint32_t memory, uint32_t threads,
             std::string& out) {
  hashSlots().acquire();
  // The guard hands the slot back on every way out of the function.
  struct Release {
    ~Release() { hashSlots().release(); }
  } release;
  // Returns the library's code (ARGON2_OK on success). The key length is out's size, so callers
  // must size out first.
  return argon2id_hash_raw(time, memory, threads, password.data(), password.size(), salt.data(), salt.size(),
                           out.data(), out.size());
}

// A decimal field of the encoded hash: digits only, within range.
bool parseDecimal(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // v * 10 + 9 cannot overflow while v stays at or below (UINT64_MAX - 9) / 10.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Leading zeros pass: "0065536" gives 65536.
  if (v > max) return false;
  out = v;
  return true;
}

bool parsePrefixed(std::string_view field, std::string_view prefix, uint64_t max, uint64_t& out) {
  if (!HasPrefix(field, prefix)) return false;
  return parseDecimal(field.substr(prefix.size()), max, out);
}

}  // namespace

Result<std::string> hashOperatorPassword(std::string_view password, OperatorPasswordCost cost) {
  auto salt = RandomBytes(kSaltBytes);
  if (!salt) fatal("operator: cannot read random salt: " + salt.error().message());
  std::string key(kKeyBytes, '\0');
  if (int rc = argon2id(password, *salt, cost.Time, cost.Memory, cost.Threads, key); rc != ARGON2_OK)
    return Fail(fmt::format("operator: hash password (argon2id m={},t={},p={}): {}", cost.Memory, cost.Time,
                            cost.Threads, argon2_error_message(rc)));
  // With the default cost this yields "$argon2id$v=19$m=65536,t=2,p=2$", then 22 salt characters
  // (16 bytes), "$" and 43 key characters (32 bytes).
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kArgon2Version, cost.Memory, cost.Time, cost.Threads,
                     base64RawStd(*salt), base64RawStd(key));
}

bool verifyOperatorPassword(std::string_view encoded, std::string_view password) {
  auto parts = Split(encoded, "$");
  // The leading "$" leaves parts[0] empty.
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") return false;
  uint64_t version = 0;
  if (!parsePrefixed(parts[2], "v=", UINT32_MAX, version) || version != kArgon2Version) return false;
  auto params = Split(parts[3], ",");
  if (params.size() != 3) return false;
  uint64_t memory = 0, time = 0, threads = 0;
  if (!parsePrefixed(params[0], "m=", UINT32_MAX, memory) || !parsePrefixed(params[1], "t=", UINT32_MAX, time) ||
      !parsePrefixed(params[2], "p=", UINT8_MAX, threads))
    return false;
  // Zero costs are refused here, before the library sees them.
  if (memory < 1 || memory > kMaxMemoryKiB || time < 1 || threads < 1) return false;
  auto salt = decodeBase64RawStd(parts[4]);
  auto stored = decodeBase64RawStd(parts[5]);
  if (!salt || !stored || salt->empty() || stored->empty()) return false;
  // The derived key takes the stored key's length, so the stored text decides how many bytes are
  // compared.
  std::string derived(stored->size(), '\0');
  if (argon2id(password, *salt, static_cast<uint32_t>(time), static_cast<uint32_t>(memory),
               static_cast<uint32_t>(threads), derived) != ARGON2_OK)
    return false;
  return ConstantTimeEqual(derived, *stored);
}

Result<std::string> generateOperatorPassword() {
  // 18 bytes is a multiple of 3, so the encoding needs no padding.
  auto b = RandomBytes(18);
  if (!b) return Fail(Error::Wrap("operator: generate password", b.error()));
  return Base64URLEncodeRaw(*b);
}

}  // namespace korvel::server
