// Internal to pkg/httpserver: reading requests and writing answers on one
// connection, for either stream type. Included by the two files that
// instantiate it (serve_plain.cc, serve_tls.cc) and nowhere else.
#pragma once

#include <boost/beast/http.hpp>

#include "pkg/httpserver/impl.h"

namespace korvel::http {

namespace bhttp = beast::http;

inline Response Busy() {
  Response r;
  r.status = 503;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "1"}};
  r.body = "Server busy; retry in a moment\n";
  return r;
}

// GCC 12 pairs the coroutine frame's sized operator delete with the global
// operator new when it inlines these frames, and warns; Asio allocates and
// frees the frames with its own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Answers a request too large to read (431 for its header, 413 for its
// body) and lets the caller close the connection.
template <typename Stream>
asio::awaitable<void> Server::Impl::Refuse(Stream& stream, beast::tcp_stream& tcpStream, bool header) {
  bhttp::response<bhttp::string_body> res{
      header ? bhttp::status::request_header_fields_too_large : bhttp::status::payload_too_large, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = header ? "431 Request Header Fields Too Large" : "413 Request Entity Too Large";
  res.prepare_payload();
  tcpStream.expires_after(limits.write);
  beast::error_code ec;
  co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

template <typename Stream>
asio::awaitable<void> Server::Impl::Serve(Stream& stream, beast::tcp_stream& tcpStream, std::string remote) {
  beast::flat_buffer buffer;
  bool first = true;
  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(limits.maxHeader));
    parser.body_limit(limits.maxBody);
    beast::error_code ec;
    if (first) {
      // The connection's first header must be complete within the header
      // limit of its opening.
      tcpStream.expires_after(limits.readHeader);
    } else if (buffer.size() == 0) {
      // A kept-alive connection may sit idle between requests; the header
      // limit starts with the next request's first byte.
      tcpStream.expires_after(limits.idle);
      size_t n = co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
      tcpStream.expires_after(limits.readHeader);
    } else {
      tcpStream.expires_after(limits.readHeader);
    }
    first = false;
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::header_limit || ec == bhttp::error::body_limit) {
      co_await Refuse(stream, tcpStream, ec == bhttp::error::header_limit);
      break;
    }
    if (ec) break;
    tcpStream.expires_after(limits.read);
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::body_limit) {
      co_await Refuse(stream, tcpStream, false);
      break;
    }
    if (ec) break;
    struct Answering {
      Impl& s;
      explicit Answering(Impl& impl) : s(impl) { s.answering.fetch_add(1); }
      ~Answering() { s.Answered(); }
    } answering(*this);
    auto& req = parser.get();
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(req.body());
    r.remoteAddr = remote;
    r.tls = tls != nullptr;
    Response out;
    if (offload && !(runsInline && runsInline(r))) {
      // No deadline runs while the handler works: a slow database is the
      // server's delay, not the client's.
      tcpStream.expires_never();
      auto answered = co_await Offload(r);
      if (answered) {
        out = std::move(*answered);
      } else {
        reqRefused.fetch_add(1);
        LogBusy();
        out = Busy();
      }
    } else {
      out = handler(r);
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.status), req.version()};
    for (const auto& [k, v] : out.headers) res.insert(k, v);
    bool head = req.method() == bhttp::verb::head;
    res.body() = std::move(out.body);
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    tcpStream.expires_after(limits.write);
    if (head) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  tcpStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

#pragma GCC diagnostic pop

}  // namespace korvel::http
