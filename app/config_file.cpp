#include "app/config_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include <boost/json/stream_parser.hpp>

#include "app/session.hpp"
#include "base/json.hpp"

namespace t31 {
namespace {

constexpr std::string_view kConfigFromInput = "-";
constexpr std::string_view kConfigInputName = "standard input";

// Where in `text` byte `offset` lies, as "line L, column C" (both from 1; columns count bytes).
std::string position(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - start + 1);
}

// The JSON text of the file, with the file's name and the place of the first error in the
// JSON reader's message.
Result<boost::json::value> parseConfig(const std::string& path, std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  size_t used = p.write(text.data(), text.size(), ec);
  if (!ec) p.finish(ec);
  if (ec) {
    std::string what = path + ": " + position(text, used) + ": json: " + ec.message();
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) what += " (the file is empty)";
    return fail(Error::fromCode(ec, what));
  }
  return p.release();
}

// The configuration from its JSON text; `path` names where it came from in the messages.
Result<ClientConfig> configFromText(const std::string& path, std::string_view text) {
  auto v = parseConfig(path, text);
  if (!v) return fail(v.error());
  ClientConfig c;
  if (v->is_null()) return c;
  auto obj = json::AsObject(*v);
  if (!obj) return fail(wrap(path + ": ", obj.error()));
  json::Reader r(**obj);
  if (auto st = r.Get("server_url", c.ServerURL); !st) return fail(wrap(path + ": ", st.error()));
  if (auto st = r.Get("server_public_key", c.ServerPublicKey); !st) return fail(wrap(path + ": ", st.error()));
  auto present = [&](std::string_view key) {
    const auto* m = r.Find(key);
    return m != nullptr && !m->is_null();
  };
  c.urlMissing = !present("server_url");
  c.keyMissing = !present("server_public_key");
  return c;
}

Result<ClientConfig> readConfigFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    int e = errno;
    return fail(Error::fromCode({e, boost::system::system_category()}, "open " + path + ": " + std::strerror(e)));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return fail("read " + path + ": " + std::strerror(errno));
  return configFromText(path, ss.str());
}

}  // namespace

boost::asio::awaitable<Result<ClientConfig>> loadConfig(Session& s, const std::string& path) {
  if (path != kConfigFromInput) co_return readConfigFile(path);
  auto line = co_await s.input.Read(StdinThread::Kind::Line, s.ctx);
  if (!line) co_return fail(promptEnded(line.error()));
  std::string_view text = *line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  co_return configFromText(std::string(kConfigInputName), text);
}

std::string configSourceName(const std::string& path) {
  return path == kConfigFromInput ? std::string(kConfigInputName) : path;
}

Error configValueError(const Error& e, const std::string& source, const ClientConfig& c) {
  auto note = [&](const char* key, bool missing) {
    return wrap("", e, std::string("（") + source + (missing ? " 缺少 \"" : " 中的 \"") + key + (missing ? "\"）" : "\" 为空）"));
  };
  if (c.ServerURL.empty()) return note("server_url", c.urlMissing);
  // Without a key the client falls back on the one it carries, which only fits its own service.
  if (c.ServerPublicKey.empty() && e.kind() != ErrorKind::BadServerURL) return note("server_public_key", c.keyMissing);
  return e;
}

}  // namespace t31
