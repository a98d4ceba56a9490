#pragma once
// The TLS stream of the HTTPS client, for callers that speak something other than a plain
// request over it (WebSocket relays). Including this pulls in asio::ssl and Beast's tcp_stream.
#include <memory>
#include <string>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "client/https_client.hpp"
#include "protocol/tls_socket.hpp"

namespace t31 {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// Connects to host:port with the client's dial function and completes a TLS handshake with the
// client's settings (verification, SNI, 1.2 minimum, 10 s handshake limit), under ctx. The
// connection is a TlsSocket: lean while idle, for relays.
boost::asio::awaitable<Result<TlsSocket>> DialTLS(HttpsClient& client, Ctx ctx, std::string host, std::string port);

}  // namespace t31
