// Sign-in codes by e-mail, sent through an SMTP relay with libcurl.
//
// Invariants:
//  - The message is built in one place (BuildOTPMessage), with CRLF line
//    ends. A recipient, code or sender holding a carriage return or a line
//    feed is refused before any connection is made, with
//    "refusing to build a message with a line break in a header".
//  - Credentials (AUTH PLAIN) travel only inside TLS, or to a relay on this
//    host. "On this host" is decided by the configured relay name alone,
//    never by what it resolves to: "localhost" (any letter case) or a
//    loopback address literal (127.0.0.0/8, ::1, ::ffff:127.x.x.x). A relay
//    on this host is upgraded with STARTTLS when it offers it and used in
//    clear otherwise; any other relay must offer STARTTLS, and one that does
//    not is refused (a log line says so) before the credentials are sent.
//  - TLS with the relay is verified against the system's roots (the PEM
//    bundle of SSL_CERT_FILE and the folder of SSL_CERT_DIR when set), with
//    the relay's name (or address) checked against its certificate.
//  - Neither the password nor the code appears in a log line or an error.
//    Failures read "smtp relay host:port: <cause>".
//  - A sender is immutable and safe to use from many threads; every
//    SendOTP opens its own connection and is bounded by the time-out.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/base/error.h"

namespace korvel::mail {

extern const Sentinel ErrHeaderLineBreak;  // "refusing to build a message with a line break in a header"

// The one operation the account API needs; tests of callers substitute it.
class OTPSender {
 public:
  virtual ~OTPSender() = default;
  virtual Status SendOTP(const std::string& recipient, const std::string& code) const = 0;
};

// The sender used when KORVEL_SMTP_FROM is empty and the user name is not
// itself an address.
inline constexpr const char* kFallbackSender = "Korvel <no-reply@localhost>";

struct SMTPSettings {
  std::string host;  // name or address literal (IPv6 without brackets)
  std::string port = "587";
  std::string user;
  std::string password;
  // Header text ("Name <addr>" or "addr"); the envelope sender is the
  // address inside the angle brackets, or the whole text without them.
  std::string from = kFallbackSender;
  std::chrono::milliseconds timeout{30000};  // the whole exchange
  // host:port to connect to instead of resolving `host` (a relay reached
  // through a tunnel). The relay is still treated, and its certificate
  // still verified, as `host`.
  std::string dialAddress;
};

class SMTPOTPSender : public OTPSender {
 public:
  explicit SMTPOTPSender(SMTPSettings settings) : s_(std::move(settings)) {}
  Status SendOTP(const std::string& recipient, const std::string& code) const override;
  const SMTPSettings& settings() const { return s_; }

 private:
  SMTPSettings s_;
};

// Null when KORVEL_SMTP_HOST or KORVEL_SMTP_USER is empty after trimming.
// Host, user, port (default 587) and sender are trimmed; the password is
// taken as it is. Without KORVEL_SMTP_FROM the sender is "Korvel <user>"
// when the user name is an address (relays commonly accept only the
// authenticated mailbox as sender), else kFallbackSender.
std::unique_ptr<SMTPOTPSender> NewSMTPOTPSenderFromEnv();

// The exact message bytes; fails with ErrHeaderLineBreak as above.
Result<std::string> BuildOTPMessage(const std::string& sender, const std::string& recipient, const std::string& code);

// Whether credentials may go to this relay without TLS (see above).
bool IsLocalRelay(const std::string& host);

}  // namespace korvel::mail
