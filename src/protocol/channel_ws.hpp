#pragma once
// Making a Channel from a WebSocket connection. Including this pulls in Beast's WebSocket and
// asio::ssl; code that only uses channels includes channel.hpp.
#include <memory>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "protocol/channel.hpp"
#include "protocol/noise.hpp"

namespace t31 {

// A WebSocket over TLS (relays) and over plain TCP (tests and measurements).
using WsTlsStream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;
using WsPlainStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Takes over `ws`, whose handshake messages have been exchanged, with the two transport cipher
// states of the finished handshake (`tx` encrypts what this side sends, `rx` decrypts what it
// receives); sets the read limit, sends binary messages and starts the keep-alive task. The
// channel's context is derived from `ctx`: when `ctx` ends, the channel is closed.
Channel NewChannel(Ctx ctx, std::unique_ptr<WsTlsStream> ws, CipherState tx, CipherState rx,
                   ChannelOptions opt = {});
Channel NewChannel(Ctx ctx, std::unique_ptr<WsPlainStream> ws, CipherState tx, CipherState rx,
                   ChannelOptions opt = {});

}  // namespace t31
