/*
 * Builds the sign-in code message and hands it to an SMTP relay through a new libcurl easy handle
 * on each call. SendOTP builds the message first, refusing line breaks, and then checks the port,
 * so bad input never opens a connection. IsLocalRelay decides from the configured host text alone
 * whether STARTTLS may be skipped. JoinHostPort gives the host:port used in the URL, in the
 * connect-to entry and in every error, and EnvelopeAddress gives the MAIL FROM address.
 * NewSMTPOTPSenderFromEnv fills SMTPSettings from environment variables, and the sender keeps no
 * state between calls.
 */
#include "pkg/mail/mail.h"

#include <curl/curl.h>
#include <stdlib.h>

#include <cstring>

#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/clienttrust/clienttrust.h"
#include "pkg/httpclient/curltls.h"
#include "pkg/netaddr/netaddr.h"

namespace korvel::mail {

const Sentinel ErrHeaderLineBreak("refusing to build a message with a line break in a header");

namespace {

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Takes the text between the last '<' and the last '>' when the '>' comes after it, so "Korvel
// <a@b>" gives "a@b". Otherwise it returns the whole text trimmed: "a@b" stays "a@b", and "x> <y",
// where '>' comes first, falls back to the trimmed whole.
std::string EnvelopeAddress(const std::string& sender) {
  auto open = sender.rfind('<');
  auto close = sender.rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open)
    return sender.substr(open + 1, close - open - 1);
  return TrimSpace(sender);
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A host that holds a colon is an IPv6 literal and gets brackets, so "::1" with "25" gives
  // "[::1]:25" and the port can still be split off in the URL.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Hands the message to libcurl piece by piece.
struct Upload {
  const std::string* data;
  size_t off = 0;
};

// This is the libcurl read callback. It copies at most size*n bytes from the current offset and
// moves the offset on. Once off reaches the end it returns 0, which libcurl takes as the end of
// the upload.
size_t ReadUpload(char* buf, size_t size, size_t n, void* userdata) {
  auto* u = static_cast<Upload*>(userdata);
  size_t len = std::min(size * n, u->data->size() - u->off);
  std::memcpy(buf, u->data->data() + u->off, len);
  u->off += len;
  return len;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string Env(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

}  // namespace

bool IsLocalRelay(const std::string& host) {
  if (ToLower(host) == "localhost") return true;
  auto ip = netaddr::Addr::Parse(host);
  if (!ip) return false;
  netaddr::Addr a = ip->Unmap();
  if (a.Is4()) return (a.V4Value() >> 24) == 127;
  return a == netaddr::Addr::V6(0, 1);
}

// Headers and body end in CRLF. All three inputs are checked for CR or LF before anything is
// joined, so no value can add a header such as Bcc or end the header block early.
Result<std::string> BuildOTPMessage(const std::string& sender, const std::string& recipient, const std::string& code) {
  if (HasLineBreak(sender) || HasLineBreak(recipient) || HasLineBreak(code)) return Fail(ErrHeaderLineBreak);
  std::string m;
  m += "From: " + sender + "\r\n";
  m += "To: " + recipient + "\r\n";
  m += "Subject: Tu codigo de acceso para Korvel\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "\r\n";
  m += "Tu codigo de un solo uso es: " + code + "\r\n";
  m += "\r\n";
  m += "Este codigo expirara en 10 minutos. Si no lo has pedido, ignora este mensaje.\r\n";
  return m;
}

Status SMTPOTPSender::SendOTP(const std::string& recipient, const std::string& code) const {
  auto message = BuildOTPMessage(s_.from, recipient, code);
  if (!message) return Fail(message.error());

  const std::string relay = JoinHostPort(s_.host, s_.port);
  auto fail = [&](const std::string& cause) { return Fail(fmt::format("smtp relay {}: {}", relay, cause)); };
  auto port = ParseInt(s_.port);
  // Besides ParseInt succeeding and the 1 to 65535 range, a leading '+' or '-' is refused
  // explicitly.
  if (!port || *port < 1 || *port > 65535 || s_.port[0] == '+' || s_.port[0] == '-') return fail("invalid port");
  if (auto st = httpclient::GlobalInit(); !st) return fail(st.error().message());

  const bool local = IsLocalRelay(s_.host);
  // The check is built for the configured host, not for dialAddress, so the certificate is matched
  // against that name wherever the connection actually goes.
  httpclient::CurlPeerCheck peer(clienttrust::TLSSettings::SystemRoots(s_.host));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("cannot create a libcurl handle");
  CURL* h = easy.get();
  std::unique_ptr<curl_slist, ListDeleter> rcpt(curl_slist_append(nullptr, recipient.c_str()));
  std::unique_ptr<curl_slist, ListDeleter> connectTo;
  if (!s_.dialAddress.empty()) connectTo.reset(curl_slist_append(nullptr, (relay + ":" + s_.dialAddress).c_str()));
  const std::string url = "smtp://" + relay;
  const std::string from = EnvelopeAddress(s_.from);
  // upload points into message, which lives until curl_easy_perform returns; ReadUpload moves its
  // offset forward.
  Upload upload{&*message};
  char errbuf[CURL_ERROR_SIZE] = "";

  CURLcode c = CURLE_OK;
  // Skips every setopt after the first failure and keeps that failure's code, so the single check
  // after all the options reports the first failure.
  auto set = [&](CURLoption opt, auto value) {
    if (c == CURLE_OK) c = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "smtp");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(s_.timeout.count()));
  set(CURLOPT_ERRORBUFFER, errbuf);
  // STARTTLS when offered; required (else no AUTH, no mail) off this host.
  set(CURLOPT_USE_SSL, static_cast<long>(local ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  set(CURLOPT_USERNAME, s_.user.c_str());
  set(CURLOPT_PASSWORD, s_.password.c_str());
  set(CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  set(CURLOPT_MAIL_FROM, from.c_str());
  set(CURLOPT_MAIL_RCPT, rcpt.get());
  set(CURLOPT_UPLOAD, 1L);
  set(CURLOPT_READFUNCTION, &ReadUpload);
  set(CURLOPT_READDATA, &upload);
  set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message->size()));
  if (connectTo) set(CURLOPT_CONNECT_TO, connectTo.get());
  if (c != CURLE_OK) return fail(curl_easy_strerror(c));
  if (auto st = peer.Install(h); !st) return fail(st.error().message());

  c = curl_easy_perform(h);
  if (c == CURLE_OK) return {};
  // A refusal recorded by the peer check, such as a certificate name mismatch, takes precedence
  // over the libcurl code, so the error names the TLS cause.
  if (Error refusal = peer.Refusal(); !refusal.ok()) return Fail(Error::Wrap("smtp relay " + relay, refusal));
  // With CURLUSESSL_ALL, a relay without STARTTLS yields CURLE_USE_SSL_FAILED, and libcurl stops
  // before AUTH, so no credentials were sent.
  if (c == CURLE_USE_SSL_FAILED && !local) {
    Logf("mail: refusing to send credentials to smtp relay {}: it does not offer STARTTLS and is not on this host",
         relay);
    return fail("relay does not offer STARTTLS; credentials go in clear only to a relay on this host");
  }
  // errbuf holds libcurl's detailed message when it wrote one; otherwise the error uses the
  // generic text for the code.
  return fail(errbuf[0] ? errbuf : curl_easy_strerror(c));
}

std::unique_ptr<SMTPOTPSender> NewSMTPOTPSenderFromEnv() {
  SMTPSettings s;
  s.host = TrimSpace(Env("KORVEL_SMTP_HOST"));
  s.user = TrimSpace(Env("KORVEL_SMTP_USER"));
  if (s.host.empty() || s.user.empty()) return nullptr;
  if (std::string port = TrimSpace(Env("KORVEL_SMTP_PORT")); !port.empty()) s.port = port;
  s.password = Env("KORVEL_SMTP_PASSWORD");
  s.from = TrimSpace(Env("KORVEL_SMTP_FROM"));
  if (s.from.empty()) {
    bool isAddress = s.user.find('@') != std::string::npos && s.user.find_first_of(" <>\r\n\t") == std::string::npos;
    s.from = isAddress ? "Korvel <" + s.user + ">" : kFallbackSender;
  }
  return std::make_unique<SMTPOTPSender>(std::move(s));
}

}  // namespace korvel::mail
