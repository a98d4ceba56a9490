#pragma once
// The one buffered reader over standard input that every reader of standard input in the process
// shares, so that lines written ahead (a password followed at once by a command) are never lost
// between two readers.
#include <mutex>
#include <string>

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

// Passes on the error that ended a prompt's read. When an interrupt ended the read on a console,
// the cursor still stands behind the prompt: a line break on standard error first gives the final
// error line a line of its own.
Error promptEnded(Error e);

// Removes leading and trailing white space.
std::string TrimSpace(std::string_view s);

}  // namespace t31
