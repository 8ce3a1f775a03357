/*
 * Checks operator accounts end to end: username normalisation, Argon2id password hashes,
 * authenticator secrets and codes, sealing of those secrets, and the service's sign-in, session,
 * password and removal flows against a real database. Codes are produced by a small separate
 * HOTP/TOTP implementation, so the service is not checked against its own code. Every service
 * built by the fixture's NewService reads one shared ManualClock, so tests move time by setting
 * that clock instead of sleeping. Database-backed tests are parameterised and read stored rows
 * directly to confirm what the service wrote.
 */
#include "pkg/server/operators.h"

#include <gtest/gtest.h>
#include <argon2.h>
#include <openssl/hmac.h>

#include <cstring>
#include <map>

#include <atomic>
#include <mutex>
#include <regex>
#include <stop_token>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/db/testing.h"
#include "pkg/exec/timers.h"
#include "pkg/server/control.h"
#include "pkg/server/models.h"
#include "pkg/json/json.h"

namespace korvel::server {
namespace {

// ---------------------------------------------------------------------------
// An authenticator written from RFC 4648 and RFC 6238 alone, so that the
// service's codes are checked against something it does not share code with.

std::string refBase32Decode(std::string s) {
  // Bits collect five at a time in buf and leave a byte at a time; the 32 characters of a
  // generated secret give 160 bits, exactly 20 bytes, while a single character gives 5 bits and no
  // byte.
  std::string out;
  uint32_t buf = 0;
  int n = 0;
  for (char c : s) {
    const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    // strchr also matches the terminating NUL, so a NUL character must be skipped explicitly; it
    // and anything outside the upper-case alphabet, such as spaces, '=' or lower case, are
    // ignored.
    const char* p = std::strchr(alpha, c);
    if (!p || !c) continue;
    // Bits shifted out of the top of the 32-bit buffer are never read, since at most 12 bits are
    // pending when a byte is taken.
    buf = (buf << 5) | static_cast<uint32_t>(p - alpha);
    n += 5;
    if (n >= 8) {
      out.push_back(static_cast<char>((buf >> (n - 8)) & 0xFF));
      n -= 8;
    }
  }
  // A final group of fewer than 8 bits is dropped.
  return out;
}

std::string refHOTP(const std::string& key, uint64_t counter, int digits = 6) {
  // The counter is written as 8 big-endian bytes before the HMAC-SHA1.
  unsigned char msg[8];
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
  unsigned char mac[20];
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, 8, mac, &len);
  // The low four bits of the last MAC byte pick an offset from 0 to 15, so the four bytes read end
  // at index 18 at most, inside the 20-byte MAC.
  int off = mac[19] & 0xf;
  // Clearing the top bit keeps the value to 31 bits before the modulus.
  uint32_t bin = ((mac[off] & 0x7fu) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  uint32_t mod = 1;
  // The value is reduced modulo 10^digits and zero-padded on the left, so a remainder of 5924 with
  // six digits becomes 005924.
  for (int i = 0; i < digits; ++i) mod *= 10;
  std::string s = std::to_string(bin % mod);
  return std::string(static_cast<size_t>(digits) - s.size(), '0') + s;
}

std::string refCode(const std::string& base32Secret, int64_t unixSeconds) {
  // Integer division gives the 30-second step: at the fixture's 1800000015 seconds the step is
  // 60000000.
  return refHOTP(refBase32Decode(base32Secret), static_cast<uint64_t>(unixSeconds / 30));
}

// Used both as a secret in stored form and as the key behind the fixed HOTP and TOTP vectors
// checked below.
constexpr const char* kRFCSecretBase32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"

// A 32-byte key as KORVEL_ACCOUNT_TOKEN_KEY carries it.
std::string NewKeyText() { return Base64URLEncodeRaw(*RandomBytes(32)); }

// ---------------------------------------------------------------------------
// Pure functions

TEST(OperatorUsername, Normalisation) {
  // An empty want marks input that must be refused with the fixed invalid-username message.
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"  Alice_B+ops \t", "alice_b+ops"},
      {"a", "a"},
      {"7", "7"},
      {"bob@example.com", "bob@example.com"},
      {"a.b-c_d+e@f", "a.b-c_d+e@f"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), ""},
      {".alice", ""},
      {"-alice", ""},
      {"_alice", ""},
      {"al ice", ""},
      {"", ""},
      {"   ", ""},
      {"alice!", ""},
      {"älice", ""},
  };
  // The cases cover trimming and lower-casing, the 64-character limit (65 is refused), a first
  // character that must be a letter or digit, and characters outside ASCII.
  for (const auto& c : cases) {
    auto r = NormalizeOperatorUsername(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(Is(r.error(), ErrOperatorInvalid));
      EXPECT_EQ(r.error().message(), "operator: invalid: username must be 1-64 characters of a-z, 0-9, . _ @ + -");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(OperatorPassword, DefaultCostHashFormatAndVerification) {
  // Splitting on '$' gives six fields because the encoding starts with '$', leaving an empty first
  // field.
  std::string h = *hashOperatorPassword("correct horse battery", kDefaultOperatorPasswordCost);
  auto f = Split(h, "$");
  ASSERT_EQ(f.size(), 6u) << h;
  EXPECT_EQ(f[0], "");
  EXPECT_EQ(f[1], "argon2id");
  EXPECT_EQ(f[2], "v=19");
  EXPECT_EQ(f[3], "m=65536,t=2,p=2");
  // Salt and key are unpadded base64: 22 characters carry 16 bytes and 43 carry 32 bytes.
  EXPECT_EQ(f[4].size(), 22u);
  EXPECT_EQ(f[5].size(), 43u);
  // The class leaves out '=' and the URL-safe '-' and '_', so padding or the other alphabet fails
  // the match.
  EXPECT_TRUE(std::regex_match(f[4] + f[5], std::regex("^[A-Za-z0-9+/]+$")));
  EXPECT_TRUE(verifyOperatorPassword(h, "correct horse battery"));
  EXPECT_FALSE(verifyOperatorPassword(h, "correct horse batterY"));
  EXPECT_FALSE(verifyOperatorPassword(h, ""));

  // A second hash of the same password has another salt.
  EXPECT_NE(*hashOperatorPassword("correct horse battery", kDefaultOperatorPasswordCost), h);

  // A hash the library cannot make is the caller's error, not the end of
  // the process.
  auto refused = hashOperatorPassword("correct horse battery", {1, 64, 0});
  // The cost {1, 64, 0} is time 1, memory 64, threads 0, as the error text shows; the library
  // refuses zero threads, and that refusal must come back as an error naming the parameters.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasPrefix(refused.error().message(), "operator: hash password (argon2id m=64,t=1,p=0): "))
      << refused.error().message();
}

TEST(OperatorPassword, InteroperatesWithTheLibraryEncoding) {
  // The Argon2 library's own encoder and decoder use the same text form;
  // hashes must pass both ways, and the parameters must come from the hash
  // (m=32,t=3,p=2 here), not from any default.
  const std::string pw = "interop password";
  const std::string salt = "0123456789abcdef";
  // argon2_encodedlen leaves room for a terminating NUL, so the buffer is cut at the first NUL
  // afterwards.
  std::string encoded(argon2_encodedlen(3, 32, 2, static_cast<uint32_t>(salt.size()), 32, Argon2_id), '\0');
  ASSERT_EQ(argon2id_hash_encoded(3, 32, 2, pw.data(), pw.size(), salt.data(), salt.size(), 32, encoded.data(),
                                  encoded.size()),
            ARGON2_OK);
  encoded.resize(std::strlen(encoded.c_str()));
  // The prefix fixes the library's parameter order and unpadded salt encoding, which
  // verifyOperatorPassword has to parse.
  EXPECT_TRUE(HasPrefix(encoded, "$argon2id$v=19$m=32,t=3,p=2$MDEyMzQ1Njc4OWFiY2RlZg$")) << encoded;
  EXPECT_TRUE(verifyOperatorPassword(encoded, pw));
  EXPECT_FALSE(verifyOperatorPassword(encoded, pw + "!"));

  // A hash the service makes at m=64,t=1,p=1 must pass the library's own verifier, and a wrong
  // password must not.
  std::string ours = *hashOperatorPassword(pw, {1, 64, 1});
  EXPECT_TRUE(HasPrefix(ours, "$argon2id$v=19$m=64,t=1,p=1$"));
  EXPECT_EQ(argon2id_verify(ours.c_str(), pw.data(), pw.size()), ARGON2_OK);
  EXPECT_NE(argon2id_verify(ours.c_str(), "x", 1), ARGON2_OK);
}

TEST(OperatorPassword, MalformedHashesNeverVerify) {
  const std::string pw = "a long enough password";
  std::string good = *hashOperatorPassword(pw, {1, 64, 1});
  ASSERT_TRUE(verifyOperatorPassword(good, pw));
  auto f = Split(good, "$");
  auto join = [](std::vector<std::string> parts) { return Join(parts, "$"); };
  // One changed character in the key part.
  std::string flipped = f[5];
  // Swapping between A and B makes sure the character really changes, whatever it was.
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name, hash;
  } cases[] = {
      {"key changed", join({f[0], f[1], f[2], f[3], f[4], flipped})},
      {"memory 0", join({f[0], f[1], f[2], "m=0,t=1,p=1", f[4], f[5]})},
      {"memory 1048577", join({f[0], f[1], f[2], "m=1048577,t=1,p=1", f[4], f[5]})},
      {"version 16", join({f[0], f[1], "v=16", f[3], f[4], f[5]})},
      {"five fields", join({f[0], f[1], f[2], f[3], f[4] + f[5]})},
      {"seven fields", good + "$x"},
      {"empty salt", join({f[0], f[1], f[2], f[3], "", f[5]})},
      {"empty key", join({f[0], f[1], f[2], f[3], f[4], ""})},
      {"argon2i", join({f[0], "argon2i", f[2], f[3], f[4], f[5]})},
      {"leading text", "x" + good},
      {"time 0", join({f[0], f[1], f[2], "m=64,t=0,p=1", f[4], f[5]})},
      {"threads 0", join({f[0], f[1], f[2], "m=64,t=1,p=0", f[4], f[5]})},
      {"threads 256", join({f[0], f[1], f[2], "m=64,t=1,p=256", f[4], f[5]})},
      {"params reordered", join({f[0], f[1], f[2], "t=1,m=64,p=1", f[4], f[5]})},
      {"padded salt", join({f[0], f[1], f[2], f[3], f[4] + "==", f[5]})},
      {"salt not base64", join({f[0], f[1], f[2], f[3], "!!!!", f[5]})},
      {"empty", ""},
  };
  // Each case alters one aspect of a valid hash (structure, algorithm, version, parameter range or
  // order, salt or key encoding), and each must verify as false.
  for (const auto& c : cases) EXPECT_FALSE(verifyOperatorPassword(c.hash, pw)) << c.name << ": " << c.hash;
  // The cost is read from the hash: the same salt and password under other
  // parameters derive another key.
  EXPECT_FALSE(verifyOperatorPassword(join({f[0], f[1], f[2], "m=64,t=2,p=1", f[4], f[5]}), pw));
}

TEST(OperatorSecrets, GeneratedShapesAndURI) {
  // Twenty rounds put 20 passwords and 20 secrets in one set; a size of 40 means no value
  // repeated, within a kind or across the two.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto pw = generateOperatorPassword();
    ASSERT_TRUE(pw);
    // Passwords are 24 characters of the base64url alphabet.
    EXPECT_TRUE(std::regex_match(*pw, std::regex("^[A-Za-z0-9_-]{24}$"))) << *pw;
    auto s = GenerateTOTPSecret();
    ASSERT_TRUE(s);
    // Secrets are 32 upper-case base32 characters, which at 5 bits each decode to 20 bytes.
    EXPECT_TRUE(std::regex_match(*s, std::regex("^[A-Z2-7]{32}$"))) << *s;
    EXPECT_EQ(refBase32Decode(*s).size(), 20u);
    seen.insert(*pw);
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 40u);

  auto s = *GenerateTOTPSecret();
  EXPECT_EQ(OTPAuthURI("Korvel", "bob", s),
            "otpauth://totp/Korvel:bob?algorithm=SHA1&digits=6&issuer=Korvel&period=30&secret=" + s);
  // Usernames may hold @ and +, which stay as they are in a path segment.
  EXPECT_EQ(OTPAuthURI("Korvel", "a+b@c.d", "AB"),
            "otpauth://totp/Korvel:a+b@c.d?algorithm=SHA1&digits=6&issuer=Korvel&period=30&secret=AB");
  // A space is %20 in the label but + in the issuer query value, and a slash in the username
  // becomes %2F so it cannot split the label.
  EXPECT_EQ(OTPAuthURI("My Co", "x/y z", "AB"),
            "otpauth://totp/My%20Co:x%2Fy%20z?algorithm=SHA1&digits=6&issuer=My+Co&period=30&secret=AB");
}

TEST(OperatorTOTP, RFC4226AndRFC6238Vectors) {
  auto key = decodeTOTPSecret(kRFCSecretBase32);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "12345678901234567890");
  const char* hotp[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  // Counter values 0 to 9 fed straight to totpCodeForStep must give the listed HOTP codes.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(totpCodeForStep(*key, i), hotp[i]) << i;
  struct {
    int64_t t;
    const char* code;  // last six digits of the RFC 6238 SHA-1 values
  } totp[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
              {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  // The step is t/30, so t=59 is step 1 and gives the same code as the second HOTP entry;
  // 20000000000 seconds needs more than 32 bits, and matchTOTP must report the step it matched.
  for (const auto& v : totp) {
    EXPECT_EQ(totpCodeForStep(*key, v.t / 30), v.code) << v.t;
    auto [step, ok] = matchTOTP(kRFCSecretBase32, v.code, Time::FromUnix(v.t));
    EXPECT_TRUE(ok) << v.t;
    EXPECT_EQ(step, v.t / 30);
  }
}

TEST(OperatorTOTP, SecretDecoding) {
  // Decoding ignores case, whitespace and trailing '=' padding; a character outside the alphabet,
  // blank input or input with no whole byte is refused with one message.
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {kRFCSecretBase32, true},
      {" gezd gnbv gy3t qojq gezd gnbv gy3t qojq \n", true},
      {std::string(kRFCSecretBase32) + "====", true},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1", false},  // 1 is not in the alphabet
      {"", false},
      {"   ", false},
      {"A", false},  // no whole byte
  };
  for (const auto& c : cases) {
    auto r = decodeTOTPSecret(c.in);
    // Quote makes whitespace-only inputs readable in a failure message.
    EXPECT_EQ(static_cast<bool>(r), c.ok) << Quote(c.in);
    if (r) {
      EXPECT_EQ(*r, "12345678901234567890");
    } else {
      EXPECT_EQ(r.error().message(), "operator: TOTP secret is not base32");
    }
  }
}

TEST(OperatorTOTP, Window) {
  // 1800000015 is 15 seconds into step 60000000, so steps T-1, T and T+1 are accepted and T±2
  // refused.
  const int64_t now = 1800000015;  // middle of a step
  const int64_t T = now / 30;
  struct Case {
    std::string code;
    bool ok;
    int64_t step;
  } cases[] = {
      {refCode(kRFCSecretBase32, (T - 1) * 30), true, T - 1}, {refCode(kRFCSecretBase32, T * 30), true, T},
      {refCode(kRFCSecretBase32, (T + 1) * 30), true, T + 1}, {refCode(kRFCSecretBase32, (T - 2) * 30), false, 0},
      {refCode(kRFCSecretBase32, (T + 2) * 30), false, 0},    {refCode(kRFCSecretBase32, T * 30).substr(1), false, 0},
      {refCode(kRFCSecretBase32, T * 30) + "0", false, 0},    {"", false, 0},
  };
  // Only one step either side of the current one counts, and the code must be exactly six digits:
  // dropping the first digit or appending one refuses it.
  for (const auto& c : cases) {
    auto [step, ok] = matchTOTP(kRFCSecretBase32, c.code, Time::FromUnix(now));
    EXPECT_EQ(ok, c.ok) << c.code;
    // The reported step is checked only for accepted codes.
    if (c.ok) {
      EXPECT_EQ(step, c.step);
    }
  }
  // A secret that cannot be decoded gives no match and step 0, even when the code is right for the
  // real secret.
  auto [step, ok] = matchTOTP("not base32!", refCode(kRFCSecretBase32, now), Time::FromUnix(now));
  EXPECT_FALSE(ok);
  EXPECT_EQ(step, 0);
}

TEST(OperatorSealer, KeyText) {
  std::string raw32 = std::string(32, '\x07');
  struct Case {
    std::string name, key;
    bool ok;
  } cases[] = {
      {"32 bytes", Base64URLEncodeRaw(raw32), true},
      {"32 bytes with spaces", "  " + Base64URLEncodeRaw(raw32) + "\n", true},
      {"31 bytes", Base64URLEncodeRaw(std::string(31, 'a')), false},
      {"33 bytes", Base64URLEncodeRaw(std::string(33, 'a')), false},
      {"padded", Base64Encode(raw32), false},
      {"hex", HexEncode(raw32), false},
      {"empty", "", false},
  };
  // After trimming, the key must decode from unpadded base64url to exactly 32 bytes; padded
  // base64, hex, other lengths and empty text all get the same message.
  for (const auto& c : cases) {
    auto s = NewAccountTokenSealer(c.key);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().message(), "account token key must be 32 bytes encoded as unpadded base64url");
    }
  }
}

TEST(OperatorSealer, AESGCMRoundTripAndTamper) {
  auto s = NewAccountTokenSealer(NewKeyText());
  ASSERT_TRUE(s);
  const auto& aead = **s;
  // AES-GCM here uses a 12-byte nonce and adds a 16-byte tag.
  EXPECT_EQ(aead.NonceSize(), 12u);
  EXPECT_EQ(aead.Overhead(), 16u);
  std::string nonce = *RandomBytes(12);
  // Empty, short and 1000-byte plaintexts each seal to their length plus 16, so 1000 bytes become
  // 1016.
  for (std::string plain : {std::string(), std::string("JBSWY3DPEHPK3PXP"), std::string(1000, 'z')}) {
    auto sealed = aead.Seal(nonce, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), plain.size() + 16);
    auto opened = aead.Open(nonce, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
    std::string bad = *sealed;
    // Flipping one bit in the middle of the sealed text, or one bit of the nonce, must make Open
    // fail.
    bad[bad.size() / 2] ^= 1;
    EXPECT_FALSE(aead.Open(nonce, bad));
    std::string otherNonce = nonce;
    otherNonce[0] ^= 1;
    EXPECT_FALSE(aead.Open(otherNonce, *sealed));
  }
  // A sealer built from another random key cannot open this one's output.
  auto other = NewAccountTokenSealer(NewKeyText());
  EXPECT_FALSE((*other)->Open(nonce, *aead.Seal(nonce, "secret")));
}

TEST(OperatorInfoJSON, KeysInOrderAndNullLastLogin) {
  OperatorAccount a;
  a.ID = "id-1";
  a.Username = "bob";
  a.Role = "admin";
  a.PasswordChangeRequired = true;
  // Half a second past a whole second, so created_at shows a fractional .5 while a whole-second
  // time shows none.
  a.CreatedAt = Time::FromUnix(1700000000, 500000000);
  // OperatorInfoOf carries the session count it is given, and the JSON has no key for a password
  // or secret.
  auto j = OperatorInfoOf(a, 3).ToJSON();
  EXPECT_EQ(j.dump(), R"({"id":"id-1","username":"bob","role":"admin","password_change_required":true,)"
                      R"("created_at":"2023-11-14T22:13:20.5Z","last_login_at":null,"sessions":3})");
  a.LastLoginAt = Time::FromUnix(1700000060);
  EXPECT_EQ(OperatorInfoOf(a).ToJSON()["last_login_at"], "2023-11-14T22:14:20Z");
}

// ---------------------------------------------------------------------------
// The service against real databases

class ManualClock {
 public:
  // A clock set by hand; the mutex lets service calls on several threads read it while the test
  // thread moves it.
  explicit ManualClock(Time t) : t_(t) {}
  Time Now() {
    std::lock_guard<std::mutex> l(mu_);
    return t_;
  }
  void Set(Time t) {
    std::lock_guard<std::mutex> l(mu_);
    t_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    t_ = t_.Add(d);
  }

 private:
  std::mutex mu_;
  Time t_;
};

class OperatorServiceTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Stops early when the backend is skipped or setup already failed, then migrates so the
    // operator tables exist; ops_ has no sealing key.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(MigrateAll(*db_));
    ops_ = NewService("");
  }

  std::shared_ptr<OperatorService> NewService(const std::string& key) {
    auto s = NewOperatorServiceWithKey(db_, key);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value; failure gives nullptr instead.
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (!s) return nullptr;
    // Cheap hashing keeps the tests quick; the format and the verification
    // do not depend on the cost.
    (*s)->SetPasswordCost(1, 64, 1);
    (*s)->SetClock([c = clock_] { return c->Now(); });
    return *s;
  }

  // The code an authenticator app shows at the clock's time, `steps` away.
  std::string CodeAt(const std::string& secret, int steps = 0) {
    // Each step is 30 seconds, so steps=-1 gives the code of the previous window.
    return refCode(secret, clock_->Now().Unix() + 30 * steps);
  }

  OperatorAccount Stored(const std::string& username) {
    // Reads the row directly, bypassing the service, to see exactly what was stored; a missing row
    // yields an empty account so the test can go on after the failed check.
    auto a = db::First<OperatorAccount>(*db_, "\"username\" = ?", {username});
    EXPECT_TRUE(a);
    return a ? *a : OperatorAccount{};
  }

  int64_t SessionCount(const std::string& operatorID) {
    // Counts every session row of the operator, expired or not.
    return *db::Count<OperatorSession>(*db_, "\"operator_id\" = ?", {operatorID});
  }

  // The start time sits mid-step, so codes one step either side land cleanly in neighbouring
  // steps.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Time::FromUnix(1800000015));
  std::shared_ptr<OperatorService> ops_;
};

TEST_P(OperatorServiceTest, CreateStoresHashAndSecretNeverPlaintext) {
  // Surrounding spaces and upper case in the name are normalised before storage.
  auto c = ops_->CreateOperator("  Alice ", "owner");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Operator.username, "alice");
  EXPECT_EQ(c->Operator.role, "owner");
  EXPECT_TRUE(c->Operator.password_change_required);
  EXPECT_EQ(c->Operator.sessions, 0);
  EXPECT_FALSE(c->Operator.last_login_at);
  EXPECT_EQ(c->Operator.created_at, clock_->Now());
  // The id is a version 4 UUID in lower-case hex.
  EXPECT_TRUE(std::regex_match(c->Operator.id,
                               std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  EXPECT_EQ(c->Password.size(), 24u);
  EXPECT_EQ(c->TOTPSecret.size(), 32u);
  EXPECT_EQ(c->OTPAuthURI, OTPAuthURI("Korvel", "alice", c->TOTPSecret));

  OperatorAccount a = Stored("alice");
  EXPECT_EQ(a.ID, c->Operator.id);
  EXPECT_TRUE(HasPrefix(a.PasswordHash, "$argon2id$v=19$m=64,t=1,p=1$"));
  // The stored hash must not contain the password yet must verify it, at the cheap cost NewService
  // set.
  EXPECT_EQ(a.PasswordHash.find(c->Password), std::string::npos);
  EXPECT_TRUE(verifyOperatorPassword(a.PasswordHash, c->Password));
  EXPECT_EQ(a.TOTPSecret, c->TOTPSecret);  // no sealing key here
  // No step is spent until the first sign-in.
  EXPECT_EQ(a.LastTOTPStep, 0);
  EXPECT_TRUE(a.PasswordChangeRequired);
  EXPECT_FALSE(a.LastLoginAt);
  EXPECT_EQ(a.CreatedAt, clock_->Now());
  EXPECT_FALSE(ops_->SealsSecrets());
}

TEST_P(OperatorServiceTest, CreateRefusals) {
  ASSERT_TRUE(ops_->CreateOperator("bob", "admin"));
  struct Case {
    std::string username, role;
    const Sentinel* want;
    std::string message;
  } cases[] = {
      {"bob", "admin", &ErrOperatorUsernameTaken, "operator: username already exists"},
      {" BOB ", "viewer", &ErrOperatorUsernameTaken, "operator: username already exists"},
      {"carol", "Owner", &ErrOperatorInvalid, "operator: invalid: role must be owner, admin or viewer"},
      {"carol", " owner", &ErrOperatorInvalid, "operator: invalid: role must be owner, admin or viewer"},
      {"carol", "", &ErrOperatorInvalid, "operator: invalid: role must be owner, admin or viewer"},
      {"carol", "root", &ErrOperatorInvalid, "operator: invalid: role must be owner, admin or viewer"},
      {".carol", "admin", &ErrOperatorInvalid,
       "operator: invalid: username must be 1-64 characters of a-z, 0-9, . _ @ + -"},
  };
  // Roles must be one of the three lower-case words exactly, untrimmed, while usernames are
  // trimmed and lower-cased, so ' BOB ' collides with bob.
  for (const auto& c : cases) {
    auto r = ops_->CreateOperator(c.username, c.role);
    ASSERT_FALSE(r) << c.username << "/" << c.role;
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.message);
  }
  // No refusal left a row: only bob exists.
  EXPECT_EQ(OperatorCount(*db_), 1);
}

TEST_P(OperatorServiceTest, ConcurrentCreationOfOneNameGivesOneAccount) {
  std::atomic<int> ok{0}, taken{0}, other{0};
  std::vector<std::thread> ts;
  // Six threads race to create one name: exactly one wins and the other five get
  // ErrOperatorUsernameTaken, with no other error of any kind.
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      auto r = ops_->CreateOperator("race", "admin");
      if (r)
        ++ok;
      else if (Is(r.error(), ErrOperatorUsernameTaken))
        ++taken;
      else
        ++other;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(taken, 5);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(OperatorCount(*db_), 1);
}

TEST_P(OperatorServiceTest, FindOperator) {
  auto c = ops_->CreateOperator("dave", "viewer");
  ASSERT_TRUE(c);
  // Lookup normalises the name as creation does, so ' DAVE' finds dave; a name that fails
  // normalisation is ErrOperatorInvalid rather than not-found.
  auto f = ops_->FindOperator(" DAVE");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ID, c->Operator.id);
  auto missing = ops_->FindOperator("erin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrOperatorNotFound));
  EXPECT_EQ(missing.error().message(), "operator: not found");
  auto bad = ops_->FindOperator("-x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrOperatorInvalid));
}

TEST_P(OperatorServiceTest, SignInWithIndependentCodeAndReplayRules) {
  auto c = ops_->CreateOperator("alice", "admin");
  ASSERT_TRUE(c);
  // T is the step of the fixture clock, which the first good sign-in records.
  const int64_t T = clock_->Now().Unix() / 30;

  // Wrong password with a right code: refused without spending the code.
  auto wrong = ops_->Authenticate("alice", c->Password + "x", CodeAt(c->TOTPSecret));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrOperatorBadCredentials));
  EXPECT_EQ(Stored("alice").LastTOTPStep, 0);

  // The username is case-folded and the code trimmed of surrounding whitespace.
  auto a = ops_->Authenticate("ALICE", c->Password, " " + CodeAt(c->TOTPSecret) + "\t");
  ASSERT_TRUE(a) << a.error().message();
  // Success returns the updated account and stores both the spent step and the sign-in time.
  EXPECT_EQ(a->LastTOTPStep, T);
  EXPECT_EQ(a->LastLoginAt, clock_->Now());
  OperatorAccount s = Stored("alice");
  EXPECT_EQ(s.LastTOTPStep, T);
  ASSERT_TRUE(s.LastLoginAt);
  EXPECT_EQ(*s.LastLoginAt, clock_->Now());

  struct Attempt {
    std::string name;
    int steps;
    bool ok;
  } attempts[] = {
      {"same code again", 0, false},
      {"previous step after a sign-in", -1, false},
      {"next step within its window", +1, true},
      {"next step a second time", +1, false},
  };
  // Once step T is spent, codes for T and T-1 are refused; T+1 is accepted once and becomes the
  // stored step, so reusing it fails.
  for (const auto& at : attempts) {
    auto r = ops_->Authenticate("alice", c->Password, CodeAt(c->TOTPSecret, at.steps));
    EXPECT_EQ(static_cast<bool>(r), at.ok) << at.name;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrOperatorBadCredentials)) << at.name;
    }
  }
  EXPECT_EQ(Stored("alice").LastTOTPStep, T + 1);
  // Time moves on: two steps later the next fresh code works.
  clock_->Advance(std::chrono::seconds(60));
  // Sixty seconds on, the clock is in step T+2, past the stored T+1, so its code is accepted.
  EXPECT_TRUE(ops_->Authenticate("alice", c->Password, CodeAt(c->TOTPSecret)));
}

TEST_P(OperatorServiceTest, SignInRefusalsAllLookAlike) {
  auto c = ops_->CreateOperator("alice", "admin");
  ASSERT_TRUE(c);
  // Fetched once so every case sees the same current step.
  std::string code = CodeAt(c->TOTPSecret);
  struct Case {
    std::string name, user, password, code;
  } cases[] = {
      {"unknown user", "mallory", c->Password, code},
      {"malformed user", "-alice", c->Password, code},
      {"empty user", "", c->Password, code},
      {"wrong password", "alice", "nope", code},
      {"empty password", "alice", "", code},
      {"password with a space", "alice", " " + c->Password, code},
      {"wrong code", "alice", c->Password, code == "000000" ? "111111" : "000000"},
      {"two steps old", "alice", c->Password, CodeAt(c->TOTPSecret, -2)},
      {"two steps ahead", "alice", c->Password, CodeAt(c->TOTPSecret, 2)},
      {"five digits", "alice", c->Password, code.substr(0, 5)},
      {"empty code", "alice", c->Password, ""},
  };
  // Every refusal, whichever part was wrong, has the same sentinel and message.
  for (const auto& k : cases) {
    auto r = ops_->Authenticate(k.user, k.password, k.code);
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(Is(r.error(), ErrOperatorBadCredentials)) << k.name;
    EXPECT_EQ(r.error().message(), "operator: invalid credentials");
  }
  // No refused attempt recorded a step or a sign-in time.
  EXPECT_EQ(Stored("alice").LastTOTPStep, 0);
  EXPECT_FALSE(Stored("alice").LastLoginAt);
}

TEST_P(OperatorServiceTest, SimultaneousSignInsWithOneCodeSucceedOnce) {
  auto c = ops_->CreateOperator("alice", "admin");
  ASSERT_TRUE(c);
  std::string code = CodeAt(c->TOTPSecret);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> ts;
  // Six concurrent sign-ins share one valid code; only one may spend it, so checking and recording
  // the step must act as one across threads.
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      auto r = ops_->Authenticate("alice", c->Password, code);
      if (r)
        ++ok;
      else if (Is(r.error(), ErrOperatorBadCredentials))
        ++refused;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 5);
}

TEST_P(OperatorServiceTest, SealedSecrets) {
  std::string key = NewKeyText();
  auto sealing = NewService(key);
  ASSERT_TRUE(sealing);
  EXPECT_TRUE(sealing->SealsSecrets());

  // Created while no key was configured: stored plain, keeps working after.
  auto plain = ops_->CreateOperator("plain", "admin");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(sealing->Authenticate("plain", plain->Password, CodeAt(plain->TOTPSecret)));

  auto sealed = sealing->CreateOperator("sealed", "admin");
  ASSERT_TRUE(sealed);
  std::string stored = Stored("sealed").TOTPSecret;
  // The stored form is the prefix plus unpadded base64url of 60 bytes: the 12-byte nonce, the 32
  // characters of sealed secret and the 16-byte tag; substr(4) drops the four-character prefix.
  ASSERT_TRUE(HasPrefix(stored, "enc:")) << stored;
  EXPECT_EQ(stored.find(sealed->TOTPSecret), std::string::npos);
  auto raw = Base64URLDecodeRaw(stored.substr(4));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 12u + 32u + 16u);  // nonce, secret, tag
  EXPECT_EQ(*sealing->openSecret(stored), sealed->TOTPSecret);
  // Every seal draws a fresh nonce.
  EXPECT_NE(*sealing->sealSecret("ABC"), *sealing->sealSecret("ABC"));

  auto other = NewService(NewKeyText());
  std::string code = CodeAt(sealed->TOTPSecret);
  // A service with no key and one with another key both give ErrOperatorForeignSeal once the
  // password matches, an error distinct from bad credentials.
  for (auto* svc : {ops_.get(), other.get()}) {
    auto r = svc->Authenticate("sealed", sealed->Password, code);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrOperatorForeignSeal));
    EXPECT_EQ(r.error().message(), "operator: TOTP secret is sealed with a key this server does not have");
  }
  // A wrong password is still just bad credentials: the secret is not
  // looked at before the password matches.
  EXPECT_TRUE(Is(other->Authenticate("sealed", "wrong", code).error(), ErrOperatorBadCredentials));
  // An empty body, text that is not base64url, a body too short for nonce and tag, and a good
  // value with one extra character all count as a foreign seal.
  for (std::string bad :
       std::vector<std::string>{"enc:", "enc:!!!", "enc:" + Base64URLEncodeRaw("short"), stored + "A"})
    EXPECT_TRUE(Is(sealing->openSecret(bad).error(), ErrOperatorForeignSeal)) << bad;
  // The refused attempts above did not spend the code, so the service holding the key still
  // accepts it.
  EXPECT_TRUE(sealing->Authenticate("sealed", sealed->Password, code));

  // The same key text with surrounding space is the same key.
  auto again = NewService("  " + key + "\n");
  EXPECT_EQ(*again->openSecret(stored), sealed->TOTPSecret);

  // Key text that is present but malformed stops construction with the sealer's message, while
  // blank text gives a service that stores secrets plain.
  auto badKey = NewOperatorServiceWithKey(db_, "not-a-key");
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().message(), "account token key must be 32 bytes encoded as unpadded base64url");
  auto blank = NewOperatorServiceWithKey(db_, "   ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE((*blank)->SealsSecrets());
}

TEST_P(OperatorServiceTest, Sessions) {
  auto c = ops_->CreateOperator("alice", "viewer");
  ASSERT_TRUE(c);
  const Time start = clock_->Now();
  auto s = ops_->CreateSession(c->Operator.id);
  ASSERT_TRUE(s) << s.error().message();
  const auto& [token, session] = *s;
  // The token is 43 unpadded base64url characters.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(std::regex_match(token, std::regex("^[A-Za-z0-9_-]{43}$")));
  EXPECT_EQ(session.OperatorID, c->Operator.id);
  EXPECT_EQ(session.CreatedAt, start);
  EXPECT_EQ(session.ExpiresAt, start.Add(std::chrono::hours(12)));
  auto stored = db::First<OperatorSession>(*db_, "\"id\" = ?", {session.ID});
  ASSERT_TRUE(stored);
  // The row's TokenHash is the SHA-256 hex digest of the token, the same value HashSessionToken
  // gives.
  EXPECT_EQ(stored->TokenHash, Sha256Hex(token));
  EXPECT_EQ(stored->TokenHash, HashSessionToken(token));
  EXPECT_EQ(stored->ExpiresAt, session.ExpiresAt);

  auto who = ops_->SessionOperator(token);
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->first.Username, "alice");
  EXPECT_EQ(who->second.ID, session.ID);

  struct Case {
    std::string name, token;
  } refused[] = {
      {"padded with space", " " + token},
      {"another token", token.substr(1) + "A"},
      {"hash instead of token", HashSessionToken(token)},
  };
  // Lookup takes the token exactly: surrounding space is not trimmed, a token differing in one
  // character misses, and the stored hash is not accepted in place of the token.
  for (const auto& k : refused) {
    auto r = ops_->SessionOperator(k.token);
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(Is(r.error(), ErrOperatorBadCredentials)) << k.name;
  }

  // Valid up to the last instant before twelve hours, refused from then on.
  clock_->Set(start.Add(std::chrono::hours(12) - std::chrono::seconds(1)));
  EXPECT_TRUE(ops_->SessionOperator(token));
  clock_->Set(start.Add(std::chrono::hours(12)));
  EXPECT_TRUE(Is(ops_->SessionOperator(token).error(), ErrOperatorBadCredentials));
  clock_->Set(start);

  // Sign-out.
  ASSERT_TRUE(ops_->DeleteSession(session.ID));
  EXPECT_TRUE(Is(ops_->SessionOperator(token).error(), ErrOperatorBadCredentials));
  EXPECT_TRUE(ops_->DeleteSession(session.ID));  // nothing left to delete is fine

  // A session of an operator that no longer exists.
  auto orphan = ops_->CreateSession("no-such-operator");
  ASSERT_TRUE(orphan);
  EXPECT_TRUE(Is(ops_->SessionOperator(orphan->first).error(), ErrOperatorBadCredentials));
}

TEST_P(OperatorServiceTest, BlankSessionTokenIsRefusedWithoutReadingTheDatabase) {
  // Without tables any read fails with a database error, which would show.
  auto bare = db::testing::TestDatabase(GetParam());
  auto empty = db::Db::Open(GetParam(), bare.dsn());
  ASSERT_TRUE(empty);
  OperatorService svc(*empty, nullptr);
  // The second database has no tables, so any query fails; blank tokens are still refused as bad
  // credentials, so they are turned away before any lookup, while "x" reaches the database and
  // gets another error.
  for (std::string t : {"", " ", "\t\n"}) {
    auto r = svc.SessionOperator(t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrOperatorBadCredentials)) << r.error().message();
  }
  auto r = svc.SessionOperator("x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), ErrOperatorBadCredentials)) << "a real lookup was expected to fail";
}

TEST_P(OperatorServiceTest, ChangePassword) {
  auto c = ops_->CreateOperator("alice", "admin");
  ASSERT_TRUE(c);
  const std::string id = c->Operator.id;
  // Three sessions for alice and one for bob, to see which end after a change.
  auto keep = ops_->CreateSession(id);
  auto drop1 = ops_->CreateSession(id);
  auto drop2 = ops_->CreateSession(id);
  auto other = ops_->CreateOperator("bob", "admin");
  auto otherSession = ops_->CreateSession(other->Operator.id);
  ASSERT_TRUE(keep && drop1 && drop2 && otherSession);

  struct Case {
    std::string name, id, current, next;
    const Sentinel* want;
  } refusals[] = {
      {"11 bytes", id, c->Password, "12345678901", &ErrOperatorShortPassword},
      {"empty", id, c->Password, "", &ErrOperatorShortPassword},
      {"wrong current", id, "nope", "a new password!", &ErrOperatorBadCredentials},
      {"unknown operator", "missing", c->Password, "a new password!", &ErrOperatorNotFound},
  };
  // Each refusal names the session to keep, and none may remove any session.
  for (const auto& k : refusals) {
    auto r = ops_->ChangePassword(k.id, k.current, k.next, keep->second.ID);
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(Is(r.error(), *k.want)) << k.name << ": " << r.error().message();
  }
  EXPECT_EQ(ops_->ChangePassword(id, c->Password, "short", "").error().message(),
            "operator: password must be at least 12 characters");
  // All three sessions survive the refusals.
  EXPECT_EQ(SessionCount(id), 3);

  // Exactly 12 bytes is enough; nothing else is required of it.
  ASSERT_TRUE(ops_->ChangePassword(id, c->Password, "123456789012", keep->second.ID));
  OperatorAccount a = Stored("alice");
  // A successful change clears the forced-change flag, replaces the hash, keeps only the named
  // session of this operator and leaves other operators' sessions alone.
  EXPECT_FALSE(a.PasswordChangeRequired);
  EXPECT_TRUE(verifyOperatorPassword(a.PasswordHash, "123456789012"));
  EXPECT_FALSE(verifyOperatorPassword(a.PasswordHash, c->Password));
  EXPECT_TRUE(ops_->SessionOperator(keep->first));
  EXPECT_FALSE(ops_->SessionOperator(drop1->first));
  EXPECT_FALSE(ops_->SessionOperator(drop2->first));
  EXPECT_TRUE(ops_->SessionOperator(otherSession->first)) << "another operator's session must survive";
  EXPECT_TRUE(ops_->Authenticate("alice", "123456789012", CodeAt(c->TOTPSecret)));

  // No session to keep: all of them end.
  ASSERT_TRUE(ops_->ChangePassword(id, "123456789012", "another password", ""));
  EXPECT_EQ(SessionCount(id), 0);
}

TEST_P(OperatorServiceTest, ResetPassword) {
  struct Case {
    std::string name;
    bool replace;
  } cases[] = {{"keep authenticator", false}, {"replace authenticator", true}};
  // Each case uses its own operator; its password is changed first so the reset visibly sets the
  // flag again and replaces a self-chosen password, and a sign-in leaves a nonzero spent step.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string name = k.replace ? "replaced" : "kept";
    auto c = ops_->CreateOperator(name, "viewer");
    ASSERT_TRUE(c);
    ASSERT_TRUE(ops_->ChangePassword(c->Operator.id, c->Password, "my own password", ""));
    ASSERT_TRUE(ops_->Authenticate(name, "my own password", CodeAt(c->TOTPSecret)));
    ASSERT_TRUE(ops_->CreateSession(c->Operator.id));
    ASSERT_TRUE(ops_->CreateSession(c->Operator.id));
    // Thirty seconds moves to the next step, since the sign-in above spent the current one.
    clock_->Advance(std::chrono::seconds(30));

    auto r = ops_->ResetPassword(c->Operator.id, k.replace);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Operator.username, name);
    EXPECT_TRUE(r->Operator.password_change_required);
    EXPECT_EQ(r->Operator.sessions, 0);
    EXPECT_EQ(r->Password.size(), 24u);
    EXPECT_NE(r->Password, c->Password);
    // A reset ends every session of the operator.
    EXPECT_EQ(SessionCount(c->Operator.id), 0);
    OperatorAccount a = Stored(name);
    EXPECT_TRUE(a.PasswordChangeRequired);
    EXPECT_FALSE(verifyOperatorPassword(a.PasswordHash, "my own password"));
    // Replacing the authenticator issues a new secret and URI and resets the spent step to 0; the
    // old secret's code is then refused and the new one accepted.
    if (k.replace) {
      EXPECT_EQ(r->TOTPSecret.size(), 32u);
      EXPECT_NE(r->TOTPSecret, c->TOTPSecret);
      EXPECT_EQ(r->OTPAuthURI, OTPAuthURI("Korvel", name, r->TOTPSecret));
      EXPECT_EQ(a.LastTOTPStep, 0);
      EXPECT_FALSE(ops_->Authenticate(name, r->Password, CodeAt(c->TOTPSecret)));
      EXPECT_TRUE(ops_->Authenticate(name, r->Password, CodeAt(r->TOTPSecret)));
    } else {
      // Keeping it returns no secret or URI and leaves the stored secret and spent step as they
      // were, so a fresh code still works with the new password.
      EXPECT_EQ(r->TOTPSecret, "");
      EXPECT_EQ(r->OTPAuthURI, "");
      EXPECT_EQ(a.TOTPSecret, c->TOTPSecret);
      EXPECT_NE(a.LastTOTPStep, 0);
      EXPECT_TRUE(ops_->Authenticate(name, r->Password, CodeAt(c->TOTPSecret)));
    }
  }
  auto missing = ops_->ResetPassword("missing", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrOperatorNotFound));
}

TEST_P(OperatorServiceTest, DeleteOperatorKeepsAnOwner) {
  // An owner may be removed only while another owner exists; admins and viewers are removed, even
  // a viewer that is the only operator.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> accounts;  // username, role
    std::string remove;
    const Sentinel* want;  // nullptr: removed
  } cases[] = {
      {"only owner with an admin: owner", {{"o1", "owner"}, {"a1", "admin"}}, "o1", &ErrOperatorLastOwner},
      {"only owner with an admin: admin", {{"o1", "owner"}, {"a1", "admin"}}, "a1", nullptr},
      {"two owners: first", {{"o1", "owner"}, {"o2", "owner"}}, "o1", nullptr},
      {"two owners: second", {{"o1", "owner"}, {"o2", "owner"}}, "o2", nullptr},
      {"the only operator, a viewer", {{"v1", "viewer"}}, "v1", nullptr},
      {"the only operator, an owner", {{"o1", "owner"}}, "o1", &ErrOperatorLastOwner},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Sessions and then accounts are emptied so each case starts with only its own operators.
    ASSERT_TRUE(db_->Exec("DELETE FROM \"operator_sessions\""));
    ASSERT_TRUE(db_->Exec("DELETE FROM \"operator_accounts\""));
    std::map<std::string, std::string> ids;
    for (const auto& [u, r] : k.accounts) {
      auto c = ops_->CreateOperator(u, r);
      ASSERT_TRUE(c);
      ids[u] = c->Operator.id;
      // Each account gets one session so the test can see whether removal took it.
      ASSERT_TRUE(ops_->CreateSession(c->Operator.id));
    }
    auto st = ops_->DeleteOperator(ids[k.remove]);
    if (k.want) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), *k.want));
      EXPECT_EQ(st.error().message(), "operator: refusing to remove the last owner");
      // A refused removal changes nothing: every account and the session remain.
      EXPECT_EQ(OperatorCount(*db_), static_cast<int64_t>(k.accounts.size()));
      EXPECT_EQ(SessionCount(ids[k.remove]), 1);
    } else {
      ASSERT_TRUE(st) << st.error().message();
      // A removal deletes the account and its sessions.
      EXPECT_EQ(OperatorCount(*db_), static_cast<int64_t>(k.accounts.size()) - 1);
      EXPECT_EQ(SessionCount(ids[k.remove]), 0);
      EXPECT_TRUE(Is(ops_->FindOperator(k.remove).error(), ErrOperatorNotFound));
    }
  }
  auto missing = ops_->DeleteOperator("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrOperatorNotFound));
}

TEST_P(OperatorServiceTest, RemovalRacingAnotherRemovalLeavesAnOwner) {
  auto a = ops_->CreateOperator("owner-a", "owner");
  auto b = ops_->CreateOperator("owner-b", "owner");
  ASSERT_TRUE(a && b);
  // Another server removes owner-b in a transaction that is still open while
  // this one removes owner-a. Whichever way the database orders them, the
  // removal of owner-a must see that owner-b is gone.
  Status removedA;
  std::thread other;
  // Owner-b is deleted inside a transaction that stays open while the other thread tries to remove
  // owner-a.
  auto st = db_->Tx([&](db::Querier& q) -> Status {
    auto n = q.Exec("DELETE FROM \"operator_accounts\" WHERE \"id\" = ?", {b->Operator.id});
    if (!n) return Fail(n.error());
    // The thread and removedA are captured by reference and read only after join, which comes
    // after the transaction ends.
    other = std::thread([&] { removedA = ops_->DeleteOperator(a->Operator.id); });
    // Let the concurrent removal run up to the point where it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return {};
  });
  other.join();
  ASSERT_TRUE(st) << st.error().message();
  // After the commit, the removal of owner-a must have seen owner-b gone and refused, leaving
  // exactly one owner.
  ASSERT_FALSE(removedA) << "both owners were removed";
  EXPECT_TRUE(Is(removedA.error(), ErrOperatorLastOwner)) << removedA.error().message();
  EXPECT_EQ(*db::Count<OperatorAccount>(*db_, "\"role\" = 'owner'"), 1);
}

TEST_P(OperatorServiceTest, ListOperators) {
  // An empty table lists as an empty vector, not an error.
  auto none = ops_->ListOperators();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  for (const auto& [u, r] : std::vector<std::pair<std::string, std::string>>{
           {"zed", "viewer"}, {"a.b", "admin"}, {"a-b", "owner"}, {"ab", "admin"}, {"a_b", "viewer"}})
    ASSERT_TRUE(ops_->CreateOperator(u, r));
  auto zed = ops_->FindOperator("zed");
  ASSERT_TRUE(ops_->CreateSession(zed->ID));
  ASSERT_TRUE(ops_->CreateSession(zed->ID));
  clock_->Advance(std::chrono::hours(6));
  ASSERT_TRUE(ops_->CreateSession(zed->ID));
  // Sessions made at t0 expire at t0+12h and the one made at t0+6h at t0+18h; at t0+13h only the
  // last is live, so zed's count is 1.
  clock_->Advance(std::chrono::hours(7));  // the first two have expired

  auto list = ops_->ListOperators();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& i : *list) names.push_back(i.username);
  // Names sort by byte value of the second character: '-' 0x2D, '.' 0x2E, '_' 0x5F, then 'b', with
  // zed last.
  EXPECT_EQ(names, (std::vector<std::string>{"a-b", "a.b", "a_b", "ab", "zed"}));
  EXPECT_EQ(list->back().sessions, 1);
  EXPECT_EQ(list->back().role, "viewer");
  EXPECT_EQ(list->front().sessions, 0);
  EXPECT_EQ(list->front().role, "owner");
  EXPECT_EQ(OperatorCount(*db_), 5);
}

TEST_P(OperatorServiceTest, ExpiredSessionsArePurgedByTheSystemClock) {
  // DeleteExpiredOperatorSessions takes only a Querier, so expiry is judged by the real clock; the
  // rows are placed around Time::Now instead of the fixture clock.
  const Time now = Time::Now();
  struct Case {
    Duration offset;
    bool purged;
  } cases[] = {
      {-std::chrono::hours(1), true},
      {-std::chrono::seconds(1), true},
      {std::chrono::minutes(5), false},
      {std::chrono::hours(12), false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each row expires at now plus its offset: the two in the past are purged, the ones five
    // minutes and twelve hours ahead stay.
    OperatorSession s{"s" + std::to_string(i), "op", "hash" + std::to_string(i), now.Add(c.offset), now};
    ++i;
    ASSERT_TRUE(db::Insert(*db_, s));
  }
  auto n = DeleteExpiredOperatorSessions(*db_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto left = db::Find<OperatorSession>(*db_, "", {}, "\"id\"");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].ID, "s2");
  EXPECT_EQ((*left)[1].ID, "s3");
  // A second run finds nothing and returns 0.
  EXPECT_EQ(*DeleteExpiredOperatorSessions(*db_), 0);

  // The janitor purges once at start and stops with its timers.
  OperatorSession old{"s9", "op", "hash9", now.Add(-std::chrono::minutes(1)), now};
  ASSERT_TRUE(db::Insert(*db_, old));
  exec::Timers timers;
  timers.Every(std::chrono::hours(1), [&](std::stop_token) { OperatorSessionJanitorRound(*db_); });
  // Polls every 10 ms for at most 500 rounds, about five seconds, until the first round has
  // removed s9 and two rows remain.
  for (int k = 0; k < 500 && *db::Count<OperatorSession>(*db_) != 2; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*db::Count<OperatorSession>(*db_), 2);
  timers.Stop();
}

TEST_P(OperatorServiceTest, CountIsZeroWhenTheTableIsMissing) {
  auto bare = db::testing::TestDatabase(GetParam());
  auto empty = db::Db::Open(GetParam(), bare.dsn());
  ASSERT_TRUE(empty);
  // Without tables the count falls back to 0 while the purge reports its error.
  EXPECT_EQ(OperatorCount(**empty), 0);
  EXPECT_FALSE(DeleteExpiredOperatorSessions(**empty));
}

// Instantiates the parameterised cases; GetParam is what the bare-database tests pass to
// TestDatabase and Db::Open.
KORVEL_DB_TEST_SUITE(OperatorServiceTest);

}  // namespace
}  // namespace korvel::server
