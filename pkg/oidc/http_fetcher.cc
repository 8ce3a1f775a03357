#include "pkg/oidc/http_fetcher.h"

#include <utility>

namespace korvel::oidc {

namespace {

class HTTPFetcher final : public Fetcher {
 public:
  explicit HTTPFetcher(std::shared_ptr<const httpclient::Client> c) : client_(std::move(c)) {}
  Result<httpclient::Response> Get(const std::string& url, size_t maxBody) const override {
    return client_->Get(url, maxBody);
  }
  Result<httpclient::Response> Post(const std::string& url, const std::string& contentType, const std::string& body,
                                    size_t maxBody) const override {
    return client_->Post(url, contentType, body, maxBody);
  }

 private:
  std::shared_ptr<const httpclient::Client> client_;
};

}  // namespace

std::shared_ptr<const Fetcher> NewHTTPFetcher(std::shared_ptr<const httpclient::Client> client) {
  return std::make_shared<HTTPFetcher>(std::move(client));
}

}  // namespace korvel::oidc
