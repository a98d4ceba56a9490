#pragma once
// The two kinds of TLS connection that the Dialer makes (dialer.hpp). Including this pulls in
// asio::ssl and Beast's tcp_stream.
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "client/dialer.hpp"
#include "protocol/tls_socket.hpp"

namespace t31 {

// The HTTPS client's connections: an asio::ssl stream over Beast's tcp_stream (a class of its own
// so that headers can name it without asio::ssl).
class TlsStream : public boost::asio::ssl::stream<boost::beast::tcp_stream> {
 public:
  using boost::asio::ssl::stream<boost::beast::tcp_stream>::stream;
};

}  // namespace t31
