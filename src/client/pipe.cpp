#include "client/pipe.hpp"

#include <boost/asio/local/connect_pair.hpp>

namespace t31 {

Result<std::pair<PipeEnd, PipeEnd>> MakePipe(boost::asio::any_io_executor ex) {
  PipeEnd a(ex), b(ex);
  boost::system::error_code ec;
  boost::asio::local::connect_pair(a, b, ec);
  if (ec) return fail(wrap("pipe: ", fromErrorCode(ec)));
  return std::pair<PipeEnd, PipeEnd>(std::move(a), std::move(b));
}

}  // namespace t31
