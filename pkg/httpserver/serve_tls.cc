/*
 * Serves one TLS connection: the server handshake runs first, then Serve reads over the encrypted
 * stream and sets deadlines on its TCP layer.
 */
#include <boost/beast/ssl.hpp>

#include "pkg/httpserver/serve.h"

namespace korvel::http {

asio::awaitable<void> Server::Impl::ServeTls(tcp::socket sock, std::string remote) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *sslctx);
  // A handshake that stalls is cut off at the first-header deadline, and one that fails closes
  // without a reply.
  beast::get_lowest_layer(stream).expires_after(limits.readHeader);
  beast::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await Serve(stream, beast::get_lowest_layer(stream), std::move(remote));
}

}  // namespace korvel::http
