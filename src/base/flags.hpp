#pragma once
// A command-line flag set with the common long-flag syntax: "-name" or "--name"; a value as the
// next argument or after "="; booleans alone or with "=true"/"=false"; parsing stops at the first
// argument that is not a flag, or after a lone "--".
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace t31 {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Flags are listed in the usage text in the order they are defined.
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Int64(int64_t* target, std::string name, int64_t def, std::string usage);
  void Bool(bool* target, std::string name, bool def, std::string usage);
  void Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def, std::string usage);

  // Parses `args` (without the program name). On a flag error the message and the usage listing
  // are written to `err` and the error is returned; for -h / -help only the usage is written and
  // ErrHelp() is returned.
  Status Parse(const std::vector<std::string>& args, std::ostream& err);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <program>:" and every flag with its type, usage text and non-zero default.
  std::string Usage() const;

  static const Error& ErrHelp();

 private:
  struct Flag {
    std::string name, usage, defText;
    std::variant<std::string*, int64_t*, bool*, std::chrono::nanoseconds*> target;
  };
  const Flag* find(const std::string& name) const;
  Status parseOne(const std::vector<std::string>& args, size_t& i, bool& stop);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Decimal signed 64-bit integer, the whole text; an optional leading sign.
Result<int64_t> ParseInt64(std::string_view text);

}  // namespace t31
