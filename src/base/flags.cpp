/*
 * Turns a list of argument strings into values stored straight into variables the caller owns.
 * Each definition writes its default to the target at once and records the pointer in flags_,
 * which parsing, lookup and the usage text share. Parse drives parseOne, which moves a common
 * index past what it consumes and says when to stop; whatever is left goes to rest_. The targets
 * must therefore outlive the last Parse call.
 */
#include "base/flags.hpp"

#include <charconv>
#include <optional>
#include <ostream>

#include "base/duration.hpp"

namespace t31 {
namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Only these exact spellings count: "True" passes, "tRUE" is a parse error.
Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return fail("parse error");
}

}  // namespace

const Error& FlagSet::ErrHelp() {
  static const Error e("flag: help requested");
  return e;
}

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view s = text;
  // std::from_chars takes a minus sign but no plus, so a leading plus is removed first: "+7" is
  // read as "7".
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return fail("parse error");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return fail(Error(ErrorKind::OutOfRange, "value out of range"));
  // from_chars stops at the first character it cannot use, so p must have reached the end; "12x"
  // would otherwise pass as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return fail("parse error");
  return v;
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), def.empty() ? "" : quoted(def), target});
}

void FlagSet::Int64(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), def == 0 ? "" : std::to_string(def), target});
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), def ? "true" : "", target});
}

void FlagSet::Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                       std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), def.count() == 0 ? "" : FormatDuration(def), target});
}

// The first definition wins when a name is repeated. The result points into flags_, so defining
// another flag may invalidate it.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag& f : flags_) {
    out += "  -" + f.name;
    // The last branch takes whatever type remains, so a new alternative in the variant needs its
    // own branch or it is listed as a duration.
    std::string type = std::visit(
        [](auto* p) -> std::string {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, std::string>) return "string";
          else if constexpr (std::is_same_v<T, int64_t>) return "int";
          else if constexpr (std::is_same_v<T, bool>) return "";
          else return "duration";
        },
        f.target);
    if (!type.empty()) out += " " + type;
    out += "\n    \t" + f.usage;
    if (!f.defText.empty()) out += " (default " + f.defText + ")";
    out += "\n";
  }
  return out;
}

Status FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& stop) {
  const std::string& s = args[i];
  // A lone "-" or an empty string is an ordinary argument; i stays on it so that it lands in
  // rest_.
  if (s.size() < 2 || s[0] != '-') {
    stop = true;
    return {};
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      stop = true;
      return {};
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
  ++i;
  std::optional<std::string> value;
  // Only the first '=' splits: "-a=b=c" gives the value "b=c". "-a=" gives an empty value, which
  // is not the same as no value.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  const Flag* f = find(name);
  if (!f) {
    // Tested only after the lookup, so a program can define its own "help" or "h" flag.
    if (name == "help" || name == "h") return fail(ErrHelp());
    return fail("flag provided but not defined: -" + name);
  }
  if (auto* b = std::get_if<bool*>(&f->target)) {
    // A boolean does not take the next argument: "-v false" sets v to true, and "false" ends the
    // flags.
    if (!value) {
      **b = true;
      return {};
    }
    auto v = parseBool(*value);
    if (!v) return fail("invalid boolean value " + quoted(*value) + " for -" + name + ": " + v.error().text());
    **b = *v;
    return {};
  }
  if (!value) {
    if (i >= args.size()) return fail("flag needs an argument: -" + name);
    // The next argument is taken even if it starts with a dash, so "-n -5" sets n to -5.
    value = args[i++];
  }
  auto bad = [&](const Error& e) { return fail("invalid value " + quoted(*value) + " for flag -" + name + ": " + e.text()); };
  if (auto* p = std::get_if<std::string*>(&f->target)) {
    **p = *value;
  } else if (auto* p = std::get_if<int64_t*>(&f->target)) {
    auto v = ParseInt64(*value);
    if (!v) return bad(v.error());
    **p = *v;
  } else if (auto* p = std::get_if<std::chrono::nanoseconds*>(&f->target)) {
    auto v = ParseDuration(*value);
    if (!v) return bad(v.error());
    **p = *v;
  }
  return {};
}

Status FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  rest_.clear();
  size_t i = 0;
  bool stop = false;
  while (i < args.size() && !stop) {
    // On failure, flags handled earlier keep their new values and rest_ stays empty.
    if (auto st = parseOne(args, i, stop); !st) {
      if (!st.error().is(ErrHelp())) err << st.error().text() << "\n";
      err << Usage();
      return st;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace t31
