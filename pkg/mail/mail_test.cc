/*
 * Tests the message builder, the locality rule and the settings read from the environment, and
 * makes real deliveries to an SMTP relay run as a child process. Each delivery test makes a
 * throwaway key and certificate, points SSL_CERT_FILE at it through ScopedEnv, starts a Relay,
 * sends one code, then calls Stop and checks the relay's event lines. An auth line holds the
 * mechanism, the user, the outcome and tls or clear. A message line holds the transport, the
 * envelope sender, the recipient and base64 data. dialAddress sends a configured name such as
 * relay.test to the loopback relay, so only the name drives the locality and certificate checks.
 */
#include "pkg/mail/mail.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "pkg/base/scoped_env.h"
#include "pkg/base/strings.h"
#include "pkg/clienttrust/testtls.h"

extern char** environ;

namespace korvel::mail {
namespace {

using testtls::Cert;
using testtls::Key;
using testtls::TempFile;

const std::string kUser = "mailer@example.test";
// It holds spaces, including a trailing one, so any trimming on the way to AUTH PLAIN would make
// the relay deny the login.
const std::string kPassword = "pa ss-w0rd ";
// The leading zero must reach the message body exactly as written.
const std::string kCode = "042517";
const std::string kRecipient = "ana@example.test";

// BuildOTPMessage must produce exactly these bytes, and they are also what the relay must receive,
// so a change to the message template changes both checks.
const std::string kExpectedMessage =
    "From: Korvel <mailer@example.test>\r\n"
    "To: ana@example.test\r\n"
    "Subject: Tu codigo de acceso para Korvel\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Tu codigo de un solo uso es: 042517\r\n"
    "\r\n"
    "Este codigo expirara en 10 minutos. Si no lo has pedido, ignora este mensaje.\r\n";


// The aiosmtpd relay of testdata/smtp_relay.py in a child process. Its
// events are read after Stop(), which closes its standard input and reads
// its output to the end, so every event of an exchange that already
// returned is there.
class Relay {
 public:
  struct Options {
    const Cert* cert = nullptr;
    const Key* key = nullptr;
    bool authRequireTLS = false;
  };

  // Starts the relay with the test credentials. A certificate and key, when given, are written to
  // temporary files, and TLS can be required before AUTH. The constructor blocks until the first
  // stdout line, which must be "listening <port>"; any other line, or EOF because the script died,
  // throws.
  explicit Relay(Options o) {
    std::vector<std::string> args = {KORVEL_PYTHON, KORVEL_MAIL_RELAY_SCRIPT, "--user", kUser, "--password", kPassword};
    if (o.cert) {
      certFile_.emplace(o.cert->PEM());
      keyFile_.emplace(o.key->PEM());
      args.insert(args.end(), {"--cert", certFile_->path(), "--key", keyFile_->path()});
    }
    if (o.authRequireTLS) args.push_back("--auth-require-tls");
    int in[2], out[2];
    // O_CLOEXEC keeps every pipe end out of the child except the two dup2'd onto its fds 0 and 1.
    // If the child held the write end of its own stdin, closing stdin_ would never give it EOF.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // argv[0] must be a path, since posix_spawn does not search PATH.
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // After closing the child's ends, the parent keeps only the write end of the child's stdin and
    // the read end of its stdout.
    stdin_ = in[1];
    stdout_ = out[0];
    auto first = ReadLine();
    if (!first || first->size() != 2 || (*first)[0] != "listening")
      throw std::runtime_error("the test relay did not start (see its standard error)");
    port_ = std::stoi((*first)[1]);
  }

  ~Relay() { Stop(); }

  int port() const { return port_; }

  // Closing stdin_ tells the relay to finish. Reading to EOF then collects every event line before
  // waitpid reaps the child. A second call, such as the one from the destructor, only returns the
  // saved events.
  std::vector<std::vector<std::string>> Stop() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
      while (auto line = ReadLine()) events_.push_back(*line);
      ::close(stdout_);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    return events_;
  }

 private:
  // Returns one line split on spaces, buffering partial reads and retrying on EINTR. It returns
  // nullopt on EOF or on a read error, and a last line with no newline is not returned.
  std::optional<std::vector<std::string>> ReadLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return Split(line, " ");
      }
      char chunk[4096];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::optional<TempFile> certFile_, keyFile_;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, port_ = 0;
  std::string buf_;
  std::vector<std::vector<std::string>> events_;
};

// Builds settings for a relay on the given host and port with the test credentials; the int port
// becomes the decimal text that SendOTP parses.
SMTPSettings Settings(const std::string& host, int port) {
  return {.host = host,
          .port = std::to_string(port),
          .user = kUser,
          .password = kPassword,
          .from = "Korvel <" + kUser + ">"};
}

// The message as the relay received it (the data of DATA, dot-stuffing
// undone).
std::string Received(const std::vector<std::string>& event) {
  // event.at(4) throws when the line is shorter, so a malformed message event fails the test
  // instead of reading past the end.
  auto data = Base64Decode(event.at(4));
  return data ? *data : "<not base64>";
}

// Applied to errors returned by a send: neither the password nor the code may appear in the
// message.
void ExpectNoSecrets(const Error& e) {
  EXPECT_EQ(e.message().find(kPassword), std::string::npos) << e.message();
  EXPECT_EQ(e.message().find(kCode), std::string::npos) << e.message();
}

TEST(Message, ExactBytes) {
  auto m = BuildOTPMessage("Korvel <" + kUser + ">", kRecipient, kCode);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, kExpectedMessage);
}

TEST(Message, LineBreaksAreRefusedBeforeConnecting) {
  // A listener nobody accepts on: a connection attempt would wait in its
  // backlog.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  SMTPOTPSender sender(Settings("127.0.0.1", ntohs(sa.sin_port)));
  struct Case {
    std::string recipient, code;
  } cases[] = {
      {"ana@example.test\r\nBcc: all@example.test", kCode},
      {"ana@example.test\nBcc: all@example.test", kCode},
      {"ana@example.test\r", kCode},
      {kRecipient, "042517\r\n\r\nclick here"},
      {kRecipient, "0425\n17"},
  };
  // Each case puts a CR or LF into the recipient or the code. Every one must fail with the
  // sentinel, both by its text and through Is.
  for (const auto& c : cases) {
    auto st = sender.SendOTP(c.recipient, c.code);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "refusing to build a message with a line break in a header");
    EXPECT_TRUE(st.error().Is(ErrHeaderLineBreak));
  }
  SMTPSettings badFrom = Settings("127.0.0.1", ntohs(sa.sin_port));
  // The sender header goes through the same check, reached through the settings rather than
  // through the arguments.
  badFrom.from = "Korvel <a@b>\r\nBcc: x@y";
  EXPECT_TRUE(ErrorOf(SMTPOTPSender(badFrom).SendOTP(kRecipient, kCode)).Is(ErrHeaderLineBreak));
  // accept failing with EAGAIN on the non-blocking listener shows that no send reached its
  // backlog, so every send was refused before connecting.
  EXPECT_LT(::accept(lfd, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(lfd);
}

TEST(Relay, LocalityIsDecidedByTheConfiguredName) {
  struct {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.3.2.1", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"localhost.example", false},
      {"relay.test", false},
      {"10.0.0.1", false},
      {"::2", false},
      {"128.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalRelay(c.host), c.local) << c.host;
}

// Each case sets five variables for its own scope. The cases cover a missing host, a blank user,
// defaults with trimming (the password keeps its spaces), a non-address user falling back to
// kFallbackSender, and an explicit sender. An empty port text, as in the last case, keeps 587.
TEST(Relay, SettingsFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> host, user, port, password, from;
    bool configured;
    SMTPSettings want;
  } cases[] = {
      {"no host", std::nullopt, "u@x.test", {}, {}, {}, false, {}},
      {"blank user", "smtp.x.test", "  ", {}, {}, {}, false, {}},
      {"defaults, user is an address",
       " smtp.x.test ",
       " u@x.test ",
       std::nullopt,
       " secret ",
       std::nullopt,
       true,
       {.host = "smtp.x.test", .port = "587", .user = "u@x.test", .password = " secret ", .from = "Korvel <u@x.test>"}},
      {"user is not an address",
       "smtp.x.test",
       "apikey",
       " 2525 ",
       "",
       "",
       true,
       {.host = "smtp.x.test", .port = "2525", .user = "apikey", .password = "", .from = kFallbackSender}},
      {"sender given",
       "smtp.x.test",
       "u@x.test",
       "",
       "pw",
       " Codes <codes@x.test> ",
       true,
       {.host = "smtp.x.test", .port = "587", .user = "u@x.test", .password = "pw", .from = "Codes <codes@x.test>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv h("KORVEL_SMTP_HOST", c.host), u("KORVEL_SMTP_USER", c.user), p("KORVEL_SMTP_PORT", c.port),
        pw("KORVEL_SMTP_PASSWORD", c.password), f("KORVEL_SMTP_FROM", c.from);
    auto s = NewSMTPOTPSenderFromEnv();
    ASSERT_EQ(s != nullptr, c.configured);
    if (!s) continue;
    EXPECT_EQ(s->settings().host, c.want.host);
    EXPECT_EQ(s->settings().port, c.want.port);
    EXPECT_EQ(s->settings().user, c.want.user);
    EXPECT_EQ(s->settings().password, c.want.password);
    EXPECT_EQ(s->settings().from, c.want.from);
  }
}

TEST(Relay, DeliversOverSTARTTLSWithPlainAuth) {
  Key key = Key::NewEC();
  Cert cert = Cert::Make({.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}}, key);
  TempFile roots(cert.PEM());
  ScopedEnv env("SSL_CERT_FILE", roots.path());
  Relay relay({.cert = &cert, .key = &key, .authRequireTLS = true});
  auto st = SMTPOTPSender(Settings("127.0.0.1", relay.port())).SendOTP(kRecipient, kCode);
  ASSERT_TRUE(st) << st.error().message();
  auto events = relay.Stop();
  // Expects exactly two events: an AUTH over TLS, then one message over TLS whose decoded data
  // equals kExpectedMessage.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::vector<std::string>{"auth", "PLAIN", kUser, "ok", "tls"}));
  ASSERT_EQ(events[1].size(), 5u);
  EXPECT_EQ(events[1][0], "message");
  EXPECT_EQ(events[1][1], "tls");
  EXPECT_EQ(events[1][2], kUser);
  EXPECT_EQ(events[1][3], kRecipient);
  EXPECT_EQ(Received(events[1]), kExpectedMessage);
}

TEST(Relay, WrongPasswordFailsWithoutShowingSecrets) {
  Key key = Key::NewEC();
  Cert cert = Cert::Make({.ipAddresses = {"127.0.0.1"}}, key);
  TempFile roots(cert.PEM());
  ScopedEnv env("SSL_CERT_FILE", roots.path());
  Relay relay({.cert = &cert, .key = &key, .authRequireTLS = true});
  SMTPSettings s = Settings("127.0.0.1", relay.port());
  s.password = "not-" + kPassword;
  auto st = SMTPOTPSender(s).SendOTP(kRecipient, kCode);
  ASSERT_FALSE(st);
  std::string prefix = "smtp relay 127.0.0.1:" + std::to_string(relay.port()) + ": ";
  EXPECT_TRUE(st.error().message().starts_with(prefix)) << st.error().message();
  // The cause after the relay prefix is libcurl's error text for a denied login.
  EXPECT_EQ(st.error().message(), prefix + "Login denied");
  ExpectNoSecrets(st.error());
  EXPECT_EQ(st.error().message().find(s.password), std::string::npos);
  auto events = relay.Stop();
  ASSERT_EQ(events.size(), 1u);  // no message
  EXPECT_EQ(events[0], (std::vector<std::string>{"auth", "PLAIN", kUser, "denied", "tls"}));
}

TEST(Relay, CredentialsGoInClearOnlyToThisHost) {
  struct Case {
    std::string host;
    bool delivered;
  } cases[] = {{"127.0.0.1", true}, {"localhost", true}, {"relay.test", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Relay relay({});  // no STARTTLS, and it would take credentials in clear
    SMTPSettings s = Settings(c.host, relay.port());
    // Every name reaches the same loopback relay; only the configured name
    // decides whether it is on this host.
    s.dialAddress = "127.0.0.1:" + std::to_string(relay.port());
    auto st = SMTPOTPSender(s).SendOTP(kRecipient, kCode);
    auto events = relay.Stop();
    if (c.delivered) {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0], (std::vector<std::string>{"auth", "PLAIN", kUser, "ok", "clear"}));
      EXPECT_EQ(Received(events[1]), kExpectedMessage);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "smtp relay relay.test:" + std::to_string(relay.port()) +
                                          ": relay does not offer STARTTLS; credentials go in clear only to a "
                                          "relay on this host");
      EXPECT_TRUE(events.empty()) << events[0][0];
    }
  }
}

TEST(Relay, RemoteRelayNameIsVerified) {
  Key key = Key::NewEC();
  Cert right = Cert::Make({.commonName = "relay.test", .dnsNames = {"relay.test"}}, key);
  Cert wrong = Cert::Make({.commonName = "other.test", .dnsNames = {"other.test"}, .ipAddresses = {"127.0.0.1"}}, key);
  TempFile roots(right.PEM() + wrong.PEM());
  ScopedEnv env("SSL_CERT_FILE", roots.path());
  struct Case {
    const Cert* cert;
    std::string cause;  // empty: delivered
  } cases[] = {{&right, ""}, {&wrong, "tlsid: verify server certificate: hostname mismatch"}};
  for (const auto& c : cases) {
    Relay relay({.cert = c.cert, .key = &key, .authRequireTLS = true});
    SMTPSettings s = Settings("relay.test", relay.port());
    s.dialAddress = "127.0.0.1:" + std::to_string(relay.port());
    auto st = SMTPOTPSender(s).SendOTP(kRecipient, kCode);
    auto events = relay.Stop();
    if (c.cause.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0], (std::vector<std::string>{"auth", "PLAIN", kUser, "ok", "tls"}));
      EXPECT_EQ(events[1][1], "tls");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "smtp relay relay.test:" + std::to_string(relay.port()) + ": " + c.cause);
      EXPECT_TRUE(events.empty());  // the credentials were never sent
    }
  }
}

}  // namespace
}  // namespace korvel::mail
