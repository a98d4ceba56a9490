#pragma once
// The time limit and the error of one I/O step on a connection to the service (dialer.cpp,
// https_client.cpp). Including this pulls in Beast's tcp_stream.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace t31 {

// The earlier of the context's deadline and `limit` from now.
inline Clock::time_point deadlineWithin(const Ctx& ctx, std::optional<Clock::duration> limit) {
  auto dl = Clock::time_point::max();
  if (auto d = ctx->deadline()) dl = *d;
  if (limit) dl = std::min(dl, Clock::now() + *limit);
  return dl;
}

inline void expireAt(boost::beast::tcp_stream& s, Clock::time_point dl) {
  if (dl == Clock::time_point::max()) {
    s.expires_never();
  } else {
    s.expires_at(dl);
  }
}

// The error of a failed I/O step: the context's reason when it has ended, a deadline error for a
// stream time-out, the system error otherwise.
inline Error ioError(const Ctx& ctx, const boost::system::error_code& ec, std::string_view timeoutText = {}) {
  if (auto e = ctx->err()) return *e;
  if (ec == boost::beast::error::timeout) {
    if (!timeoutText.empty()) return Error(std::string(timeoutText), ErrDeadlineExceeded());
    return Error(ErrDeadlineExceeded().text(), ErrDeadlineExceeded());
  }
  return fromErrorCode(ec);
}

}  // namespace t31
