/*
 * Wires libcurl to a one-time process-wide initialisation and to a TLS peer check made by
 * clienttrust settings. Install turns off libcurl's own verification and registers configure,
 * which libcurl calls with the connection's OpenSSL context; configure applies the settings there
 * and records any failure so Refusal can report it after the transfer.
 */
#include "pkg/httpclient/curltls.h"

#include <openssl/ssl.h>

#include <mutex>

#include <fmt/format.h>

namespace korvel::httpclient {

Status GlobalInit() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  // The result is kept in a static, so every later call returns the first call's failure without
  // retrying.
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return Fail(fmt::format("httpclient: initialise libcurl: {}", curl_easy_strerror(code)));
  return {};
}

CURLcode CurlPeerCheck::configure(CURL*, void* sslCtx, void* self) {
  auto* check = static_cast<CurlPeerCheck*>(self);
  auto st = check->settings_.Apply(static_cast<SSL_CTX*>(sslCtx), check->failure_);
  if (!st) {
    check->failure_->Record(st.error());
    // A nonzero code makes libcurl abandon the connection.
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

Status CurlPeerCheck::Install(CURL* easy) {
  // The context callback does the whole check; libcurl's own would verify
  // against its bundle and refuse pinned self-signed servers.
  struct {
    CURLoption opt;
    long value;
  } longs[] = {
      {CURLOPT_SSL_VERIFYPEER, 0L},
      {CURLOPT_SSL_VERIFYHOST, 0L},
      {CURLOPT_SSL_SESSIONID_CACHE, 0L},
      {CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)},
  };
  for (const auto& l : longs) {
    if (CURLcode c = curl_easy_setopt(easy, l.opt, l.value); c != CURLE_OK)
      return Fail(fmt::format("httpclient: configure TLS: {}", curl_easy_strerror(c)));
  }
  // Clearing both keeps libcurl from loading its default bundle into the context.
  for (CURLoption opt : {CURLOPT_CAINFO, CURLOPT_CAPATH}) {
    if (CURLcode c = curl_easy_setopt(easy, opt, static_cast<char*>(nullptr)); c != CURLE_OK)
      return Fail(fmt::format("httpclient: configure TLS: {}", curl_easy_strerror(c)));
  }
  if (CURLcode c = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &CurlPeerCheck::configure); c != CURLE_OK)
    return Fail(fmt::format("httpclient: configure TLS: {} (libcurl must use OpenSSL)", curl_easy_strerror(c)));
  // This is the self passed to configure, so the object must outlive the transfer.
  if (CURLcode c = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this); c != CURLE_OK)
    return Fail(fmt::format("httpclient: configure TLS: {}", curl_easy_strerror(c)));
  return {};
}

}  // namespace korvel::httpclient
