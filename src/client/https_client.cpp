#include "client/https_client.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/context_asio.hpp"
#include "client/conn_pool.hpp"
#include "client/deadlines.hpp"
#include "client/server_url.hpp"

namespace t31 {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Other 3xx codes, such as 304, are handed back to the caller as an ordinary non-200 status.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The HTTP exchange: a pooled connection (or a new one from the dialer), one request, one reply.
struct HttpsClient::Impl {
  Impl(asio::any_io_executor e, Dialer d)
      : ex(std::move(e)), dialer(std::move(d)), pool(ConnPool::New(ex, kMaxIdlePerHost, kIdleConnTimeout)) {}

  asio::any_io_executor ex;
  Dialer dialer;
  std::shared_ptr<ConnPool> pool;

  asio::awaitable<Result<HttpResponse>> post(Ctx ctx, ServerURL u, std::string contentType, std::string body,
                                             std::size_t maxBody) {
    const std::string key = u.host + ":" + u.effectivePort();
    auto c = pool->Take(key);
    if (!c) {
      auto made = co_await dialer.TLSStream(ctx, u.host, u.effectivePort());
      if (!made) co_return fail(made.error());
      c = std::make_unique<PooledConn>(std::move(*made));
    }
    auto& lowest = beast::get_lowest_layer(c->stream);
    expireAt(lowest, deadlineWithin(ctx, std::nullopt));
    CancelGuard guard(ctx, ex);
    auto token = asio::bind_cancellation_slot(guard.slot(), asio::as_tuple(asio::use_awaitable));

    http::request<http::string_body> req{http::verb::post, u.path.empty() ? "/" : u.path, 11};
    req.set(http::field::host, u.authority());
    req.set(http::field::content_type, contentType);
    req.body() = std::move(body);
    req.prepare_payload();
    if (auto [ec, n] = co_await http::async_write(c->stream, req, token); ec) {
      CloseConn(*c);
      co_return fail(ioError(ctx, ec));
    }

    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the reply is cut at maxBody below
    if (auto [ec, n] = co_await http::async_read_header(c->stream, c->buffer, parser, token); ec) {
      CloseConn(*c);
      co_return fail(ioError(ctx, ec));
    }
    HttpResponse resp;
    resp.status = static_cast<int>(parser.get().result_int());
    if (isRedirect(resp.status) && parser.get().count(http::field::location) != 0) {
      CloseConn(*c);
      co_return fail("redirects are forbidden");
    }
    if (resp.status != 200) {
      CloseConn(*c);  // the body stays unread, so the connection cannot carry another request
      co_return resp;
    }

    resp.body.resize(maxBody);
    std::size_t got = 0;
    while (!parser.is_done() && got < maxBody) {
      auto& b = parser.get().body();
      b.data = resp.body.data() + got;
      b.size = maxBody - got;
      b.more = true;
      auto [ec, n] = co_await http::async_read(c->stream, c->buffer, parser, token);
      got = maxBody - parser.get().body().size;
      if (ec == http::error::need_buffer) continue;
      if (ec) {
        CloseConn(*c);
        co_return fail(ioError(ctx, ec));
      }
    }
    resp.body.resize(got);
    if (parser.is_done() && parser.keep_alive()) {
      pool->Put(key, std::move(c));
    } else {
      CloseConn(*c);
    }
    co_return resp;
  }
};

HttpsClient::HttpsClient(asio::any_io_executor ex, DialFunc dial) : HttpsClient(ex, Dialer(ex, std::move(dial))) {}

HttpsClient::HttpsClient(asio::any_io_executor ex, Dialer dialer)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(dialer))) {}

HttpsClient::~HttpsClient() { impl_->pool->Close(); }

asio::awaitable<Result<HttpResponse>> HttpsClient::Post(Ctx ctx, std::string url, std::string contentType,
                                                        std::string body, std::size_t maxBody) {
  const std::string prefix = "Post \"" + url + "\": ";
  auto u = ParseServerURL(url);
  if (!u || u->scheme != "https" || u->host.empty()) co_return fail(prefix + "unsupported URL");
  // An ended context is reported before a connection is taken from the pool or dialled.
  if (auto e = ctx->err()) co_return fail(wrap(prefix, *e));
  auto self = impl_;  // the client may go away while the call runs
  auto r = co_await self->post(ctx, std::move(*u), std::move(contentType), std::move(body), maxBody);
  if (!r) co_return fail(wrap(prefix, r.error()));
  co_return r;
}

std::size_t HttpsClient::IdleConnections(std::string_view host, std::string_view port) const {
  if (host.empty()) return impl_->pool->Idle();
  return impl_->pool->Idle(std::string(host) + ":" + std::string(port));
}

void HttpsClient::CloseIdleConnections() { impl_->pool->CloseIdle(); }

void HttpsClient::SetIdleTimeout(Clock::duration d) { impl_->pool->SetIdleTimeout(d); }

}  // namespace t31
