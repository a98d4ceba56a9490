#include "base/error.hpp"

#include <boost/asio/error.hpp>

namespace t31 {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, {}})) {}

Error::Error(ErrorKind kind, std::string text)
    : node_(std::make_shared<Node>(Node{std::move(text), nullptr, {}, kind})) {}

ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // The outermost specific kind wins, so a wrapper with its own kind hides that of its cause.
    if (e->node_->kind != ErrorKind::Other) return e->node_->kind;
  }
  return ErrorKind::Other;
}

Error::Error(std::string text, Error cause)
    : node_(std::make_shared<Node>(Node{std::move(text), std::make_shared<const Error>(std::move(cause)), {}})) {}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (*e == target) return true;
  }
  return false;
}

Error Error::fromCode(boost::system::error_code ec, std::string text) {
  Error e(std::move(text));
  // The cast is valid because the node was created non-const, and no other Error shares it yet.
  std::const_pointer_cast<Node>(e.node_)->code = ec;
  return e;
}

Error wrap(std::string_view prefix, const Error& cause) {
  return Error(std::string(prefix) + cause.text(), cause);
}

Error wrap(std::string_view prefix, const Error& cause, std::string_view suffix) {
  return Error(std::string(prefix) + cause.text() + std::string(suffix), cause);
}

const Error& ErrEndOfStream() {
  static const Error e("end of stream");
  return e;
}
const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}
const Error& ErrEOF() {
  static const Error e("EOF");
  return e;
}
const Error& ErrClosed() {
  static const Error e("use of closed network connection");
  return e;
}
const Error& ErrTimeout() {
  static const Error e("i/o timeout", ErrDeadlineExceeded());
  return e;
}

Error fromErrorCode(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  if (ec == ae::eof) return ErrEOF();
  // The new outer error differs from the sentinel under ==, so callers must test with is().
  if (ec == ae::operation_aborted) return Error(ErrCanceled().text(), ErrCanceled());
  if (ec == ae::timed_out) return Error(ec.message(), ErrDeadlineExceeded());
  return Error::fromCode(ec, ec.message());
}

}  // namespace t31
