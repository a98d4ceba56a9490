#pragma once
// The reading side of the HTTPS exit check, over any Asio stream: TLS over the relay in use, the
// plain bytes of a reply where the reader alone is exercised. The status line and headers are
// parsed as HTTP/1.1 through a 4,096-byte read buffer; status 200 is success once up to 8,192
// bytes of the body (or the whole body if shorter) have been read; the body is not inspected.
#include <array>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/async_asio.hpp"
#include "base/error.hpp"

namespace t31 {

inline constexpr std::size_t kCheckBodyLimit = 8192;
inline constexpr std::size_t kCheckReadBuffer = 4096;

// Reads the reply from `stream`. A read or parse error is returned as ioError(wrap("http: ",
// cause)), so that the caller can name what ended the stream; a status other than 200 is
// "HTTPS 检测返回 %d".
template <class AsyncReadStream, class IoError>
boost::asio::awaitable<Status> ReadCheckReply(AsyncReadStream& stream, IoError ioError) {
  namespace http = boost::beast::http;
  boost::beast::flat_buffer buffer;
  buffer.reserve(kCheckReadBuffer);
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  if (auto [rec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); rec) {
    co_return fail(ioError(wrap("http: ", fromErrorCode(rec))));
  }
  const int status = static_cast<int>(parser.get().result_int());
  if (status != 200) co_return fail("HTTPS 检测返回 " + std::to_string(status));

  std::array<char, kCheckBodyLimit> body;
  std::size_t got = 0;
  while (!parser.is_done() && got < kCheckBodyLimit) {
    parser.get().body().data = body.data() + got;
    parser.get().body().size = kCheckBodyLimit - got;
    parser.get().body().more = true;
    auto [bec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    got = kCheckBodyLimit - parser.get().body().size;
    if (bec == http::error::need_buffer) continue;
    if (bec) co_return fail(ioError(wrap("http: ", fromErrorCode(bec))));
  }
  co_return Status{};
}

}  // namespace t31
