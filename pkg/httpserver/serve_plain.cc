/*
 * Serves one plain connection; its timed stream both carries the bytes and holds the deadlines.
 */
#include "pkg/httpserver/serve.h"

namespace korvel::http {

asio::awaitable<void> Server::Impl::ServePlain(tcp::socket sock, std::string remote) {
  beast::tcp_stream stream(std::move(sock));
  co_await Serve(stream, stream, std::move(remote));
}

}  // namespace korvel::http
