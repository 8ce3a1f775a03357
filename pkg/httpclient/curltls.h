// libcurl glue shared by the HTTPS client and the mail sender: the one
// process-wide initialisation, and the TLS peer check of a transfer made by
// clienttrust settings instead of by libcurl.
//
// Invariants: a handle given to CurlPeerCheck::Install either verifies every
// TLS connection it makes (the first one and any STARTTLS upgrade) with the
// settings, or Install fails and the caller must not run it; a libcurl
// without OpenSSL therefore refuses rather than connecting unverified.
// Sessions are not resumed, so each connection is verified afresh.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "pkg/base/error.h"
#include "pkg/clienttrust/clienttrust.h"

namespace korvel::httpclient {

// curl_global_init, once per process, safe from any thread. Returns its
// failure (then no transfer can run).
Status GlobalInit();

// Lives as long as the transfer of the handle it is installed on.
class CurlPeerCheck {
 public:
  explicit CurlPeerCheck(clienttrust::TLSSettings settings)
      : settings_(std::move(settings)), failure_(std::make_shared<clienttrust::VerifyFailure>()) {}
  CurlPeerCheck(const CurlPeerCheck&) = delete;
  CurlPeerCheck& operator=(const CurlPeerCheck&) = delete;

  Status Install(CURL* easy);
  // Why the check refused the server (or could not be set up); ok() when it
  // did not.
  Error Refusal() const { return failure_->Get(); }

 private:
  static CURLcode configure(CURL* easy, void* sslCtx, void* self);

  clienttrust::TLSSettings settings_;
  std::shared_ptr<clienttrust::VerifyFailure> failure_;
};

}  // namespace korvel::httpclient
