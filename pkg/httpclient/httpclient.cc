/*
 * Runs one HTTP request per call on a fresh libcurl easy handle, built from a shared immutable
 * Impl. Build turns the trust into TLS settings once; send parses the URL into a Target, refuses
 * disallowed schemes, sets the options, installs a CurlPeerCheck for https, and performs the
 * transfer with the answer written into a capped BodySink. Post, PostForm and Get only choose the
 * method, content type and body before calling send.
 */
#include "pkg/httpclient/httpclient.h"

#include <curl/curl.h>

#include <optional>

#include <fmt/format.h>

#include "pkg/clienttrust/clienttrust.h"
#include "pkg/httpclient/curltls.h"

namespace korvel::httpclient {

const Sentinel ErrTimeout("httpclient: timed out");

struct Client::Impl {
  Options opts;
  // Settings from the trust; the name to verify is filled in per request
  // when it comes from the URL.
  std::optional<clienttrust::TLSSettings> trusted;
  // True when the verified name must come from each URL: no trust address, no ServerName on the
  // trust, and a check other than pins.
  bool nameFromURL = false;
};

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What a request needs to know of its URL, and how messages show it.
struct Target {
  std::string scheme, host, shown;
};

Result<Target> ParseTarget(const std::string& url, const std::string& method) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u) return Fail("httpclient: out of memory");
  // Returns an empty string for a part the URL lacks, such as a port.
  auto part = [&](CURLUPart p) -> std::string {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, 0) != CURLUE_OK || !v) return "";
    std::string out(v);
    curl_free(v);
    return out;
  };
  // The URL itself may carry a secret in its query: a bad URL is reported
  // by its length only.
  if (CURLUcode c = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); c != CURLUE_OK)
    return Fail(fmt::format("httpclient: {} of a {}-byte URL: {}", method, url.size(), curl_url_strerror(c)));
  Target t;
  t.scheme = part(CURLUPART_SCHEME);
  t.host = part(CURLUPART_HOST);
  std::string port = part(CURLUPART_PORT);
  t.shown = t.scheme + "://" + t.host + (port.empty() ? "" : ":" + port) + part(CURLUPART_PATH);
  // The host keeps IPv6 brackets in shown but loses them for the name check, so "[::1]" becomes
  // "::1".
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  return t;
}

struct BodySink {
  std::string body;
  size_t cap = 0;
  bool truncated = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  size_t len = size * n;
  // Example: cap 10 with 8 bytes kept and a 5-byte chunk leaves room 2, so 2 bytes are kept,
  // truncated is set and 0 is returned; a chunk that just fits is kept whole.
  size_t room = sink->cap - sink->body.size();
  if (len <= room) {
    sink->body.append(data, len);
    return len;
  }
  // Over the cap: keep what fits and stop the transfer (a short count makes
  // libcurl abort), instead of reading an unbounded answer to discard it.
  sink->body.append(data, room);
  sink->truncated = true;
  return 0;
}

Error SetupError(const std::string& context, CURLcode c) {
  return Error(fmt::format("{}: {}", context, curl_easy_strerror(c)));
}

}  // namespace

Result<std::shared_ptr<const Client>> Client::Build(Options opts) {
  if (auto st = GlobalInit(); !st) return Fail(st.error());
  auto impl = std::make_shared<Impl>();
  if (opts.trust) {
    // Without an address the name comes from each URL; a stand-in host
    // lets the trust report its configuration errors now, at start-up.
    const std::string& address = opts.trustAddress.empty() ? std::string("localhost") : opts.trustAddress;
    auto s = opts.trust->TLSConfig(address);
    if (!s) return Fail(s.error());
    impl->nameFromURL =
        opts.trustAddress.empty() && opts.trust->ServerName.empty() && s->check != clienttrust::PeerCheck::kPins;
    impl->trusted = std::move(*s);
  }
  impl->opts = std::move(opts);
  // The constructor is private, so Build is the only way to make a Client.
  return std::shared_ptr<const Client>(new Client(std::move(impl)));
}

Result<Response> Client::Post(const std::string& url, const std::string& contentType, const std::string& body,
                              size_t maxBody) const {
  return send("POST", url, &contentType, &body, maxBody);
}

Result<Response> Client::PostForm(const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& fields,
                                  size_t maxBody) const {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += FormEscape(k) + "=" + FormEscape(v);
  }
  static const std::string kForm = "application/x-www-form-urlencoded";
  return send("POST", url, &kForm, &body, maxBody);
}

Result<Response> Client::Get(const std::string& url, size_t maxBody) const {
  return send("GET", url, nullptr, nullptr, maxBody);
}

Result<Response> Client::send(const char* method, const std::string& url, const std::string* contentType,
                              const std::string* body, size_t maxBody) const {
  const Impl& impl = *impl_;
  if (auto st = GlobalInit(); !st) return Fail(st.error());
  auto target = ParseTarget(url, method);
  if (!target) return Fail(target.error());
  const std::string context = fmt::format("httpclient: {} {}", method, target->shown);
  bool tls = target->scheme == "https";
  if (!tls && (impl.trusted || target->scheme != "http"))
    return Fail(fmt::format("{}: scheme {} refused; {}", context, target->scheme,
                            impl.trusted ? "a trusted client only speaks https" : "want http or https"));

  // Settings are copied per request because serverName may be overwritten from this URL.
  clienttrust::TLSSettings settings =
      impl.trusted ? *impl.trusted : clienttrust::TLSSettings::SystemRoots(target->host);
  if (impl.nameFromURL) settings.serverName = target->host;
  // peer is declared before easy so it is destroyed after the handle, outliving every use libcurl
  // makes of it.
  CurlPeerCheck peer(std::move(settings));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(context + ": cannot create a libcurl handle");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = "";
  BodySink sink;
  sink.cap = maxBody;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
    return l != nullptr;
  };
  // libcurl waits for a 100 answer before larger bodies; servers of these
  // calls never send one.
  if (!addHeader("Expect:")) return Fail(context + ": out of memory");
  if (contentType && !addHeader("Content-Type: " + *contentType)) return Fail(context + ": out of memory");

  CURLcode c = CURLE_OK;
  // After the first failing option the rest are skipped and c keeps that code, checked once below.
  auto set = [&](CURLoption opt, auto value) {
    if (c == CURLE_OK) c = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, impl.trusted ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);  // many threads; the time-out must not rely on SIGALRM
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(impl.opts.timeout.count()));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_USERAGENT, "korvel");
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_WRITEFUNCTION, &WriteBody);
  set(CURLOPT_WRITEDATA, &sink);
  set(CURLOPT_HTTPHEADER, headers.get());
  if (body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    set(CURLOPT_POSTFIELDS, body->data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (c != CURLE_OK) return Fail(SetupError(context, c));
  // Plain http gets no peer check; https always does, or the request fails before connecting.
  if (tls) {
    if (auto st = peer.Install(h); !st) return Fail(Error::Wrap(context, st.error()));
  }

  c = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // WriteBody's return of 0 at the cap shows up as a write error; with truncated set it is the
  // intended stop, not a failure.
  if (c == CURLE_WRITE_ERROR && sink.truncated) c = CURLE_OK;
  if (c != CURLE_OK) {
    // The peer check's recorded reason, such as a pin mismatch, is reported over libcurl's more
    // general TLS error.
    if (Error refusal = peer.Refusal(); !refusal.ok()) return Fail(Error::Wrap(context, refusal));
    // errbuf holds libcurl's detailed message when it wrote one, else the code's generic text is
    // used.
    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(c);
    // Timeouts are tagged with ErrTimeout so callers can tell them apart.
    if (c == CURLE_OPERATION_TIMEDOUT) return Fail(Error::Tagged(ErrTimeout, context + ": " + cause));
    return Fail(context + ": " + cause);
  }
  Response r;
  r.status = static_cast<int>(status);
  r.body = std::move(sink.body);
  r.truncated = sink.truncated;
  return r;
}

std::string FormEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    // Unreserved bytes pass through, a space becomes '+', anything else becomes %XX in upper-case
    // hex: "a b&é" gives "a+b%26%C3%A9".
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
        ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace korvel::httpclient
