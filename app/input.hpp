#pragma once
// The one buffered reader over standard input that every reader of standard input in the process
// shares, so that lines written ahead (a password followed at once by a command) are never lost
// between two readers, and the one thread that runs its blocking reads for the run's loop.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace t31 {

class InputReader {
 public:
  // The process's reader, made on first use.
  static InputReader& Stdin();

  // Reads up to and including the next line feed. Input that ends before a line feed, even after
  // some bytes, is ErrEOF(); a read error is returned as such. Bytes taken from the buffer are
  // zeroed there, since a line may be a password. A prompt passes the run's context: its end
  // (an interrupt) ends the read at once with the context's error.
  Result<std::string> ReadLine(const Ctx& ctx = nullptr);

 private:
  InputReader() = default;
  std::mutex mu_;
  char buf_[4096];
  size_t start_ = 0, end_ = 0;
};

// Runs the blocking reads of standard input on a thread of its own and hands each result to the
// run's loop. The thread runs while reads are queued: it is started by a request and leaves when
// none is left (the next request joins it and starts another). Every read runs under a context
// that stop() ends, so the thread never waits for input past the run: stop() ends the read under
// way and joins.
class StdinThread {
 public:
  enum class Kind {
    Line,      // InputReader::Stdin().ReadLine
    Password,  // readConsolePassword: a console line with echo off
  };
  using Done = std::function<void(Result<std::string>)>;

  explicit StdinThread(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~StdinThread() { stop(); }
  StdinThread(const StdinThread&) = delete;
  StdinThread& operator=(const StdinThread&) = delete;

  // Queues one read; `done` runs on the loop's executor with its result (and keeps the loop
  // running until then). Reads run one after the other in the order requested. `ctx` (may be
  // null) ends the read early with its error, as at a prompt.
  void Request(Kind kind, Ctx ctx, Done done);
  // Request as an awaitable, for prompts.
  boost::asio::awaitable<Result<std::string>> Read(Kind kind, Ctx ctx);

  // Ends the read under way and drops the queued ones; their `done` never runs. Called from the
  // loop's thread (or after the loop has stopped); the reader thread is joined.
  void stop();

 private:
  struct Req {
    Kind kind;
    Ctx ctx;
    Done done;
  };
  void loop();

  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  std::deque<Req> queue_;
  bool running_ = false;  // the thread is in its loop
  bool stopping_ = false;
  Done dropped_;  // the result callback of the read that stop() ended
  Ctx stopCtx_;   // set before the first thread starts
  CancelFunc stopCancel_;
  std::thread thread_;
};

// Passes on the error that ended a prompt's read. When an interrupt ended the read on a console,
// the cursor still stands behind the prompt: a line break on standard error first gives the final
// error line a line of its own.
Error promptEnded(Error e);

// Removes leading and trailing white space.
std::string TrimSpace(std::string_view s);

}  // namespace t31
