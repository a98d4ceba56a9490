#pragma once
// Error values. An Error is a text with an optional cause; wrapping keeps the cause reachable so
// callers can test a whole chain for a sentinel. Nothing in this project throws across interfaces:
// every operation returns Result<T> (std::expected<T, Error>) or Status.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace t31 {

// What callers branch on, for the errors they tell apart; the text is for people.
enum class ErrorKind : std::uint8_t {
  Other,
  OutOfRange,    // a number that does not fit its type
  BadServerURL,  // a server address that is not https://host
};

class Error {
 public:
  // A new error with the given text and no cause.
  explicit Error(std::string text);
  // The same with a kind callers can test.
  Error(ErrorKind kind, std::string text);
  // An error whose text is `text` and whose cause is `cause`.
  Error(std::string text, Error cause);

  const std::string& text() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }
  // The system error code this error was made from (empty when none).
  boost::system::error_code code() const { return node_->code; }

  // The kind of the first error in the cause chain that has one; Other when none has.
  ErrorKind kind() const;

  // True when this error or any error in its cause chain is `target` (identity, not text).
  bool is(const Error& target) const;

  // Identity comparison: two copies of one error are equal.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  static Error fromCode(boost::system::error_code ec, std::string text);

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    boost::system::error_code code;
    ErrorKind kind = ErrorKind::Other;
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// prefix + cause text, with `cause` kept reachable ("前缀：%w").
Error wrap(std::string_view prefix, const Error& cause);
// The same with text on both sides of the cause ("a %w b").
Error wrap(std::string_view prefix, const Error& cause, std::string_view suffix);

// Sentinels.
const Error& ErrEndOfStream();       // the peer sent its end record / closed its sending side
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrEOF();               // "EOF": input ended
const Error& ErrClosed();            // "use of closed network connection": the connection was closed
const Error& ErrTimeout();           // "i/o timeout": an I/O deadline passed (its cause: ErrDeadlineExceeded)

// An Error from a system or Asio error code; end of file maps to ErrEOF, cancellation to
// ErrCanceled, time-outs to ErrDeadlineExceeded, keeping the code.
Error fromErrorCode(const boost::system::error_code& ec);

}  // namespace t31
