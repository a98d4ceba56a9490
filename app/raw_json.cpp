/*
 * Handles JSON at the text level, so the bytes of numbers and strings are copied instead of being
 * rebuilt from parsed values. Each function first lets the parser judge the input and then walks
 * the characters with a small string and escape state. ObjectMembers works on CompactJSON's
 * output, which spares it any white space between tokens.
 */
#include "app/raw_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include "base/json.hpp"

namespace t31 {

Result<std::string> CompactJSON(std::string_view text) {
  // The parsed value is dropped; it only proves that every string is closed, which the loop below
  // relies on.
  if (auto v = json::Parse(text); !v) return fail(v.error());
  std::string out;
  out.reserve(text.size());
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      out.push_back(c);
      // In "a\" b" the backslash sets escaped and the next quote merely clears it, so the space
      // after it is still inside the string and kept.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> ObjectMembers(std::string_view text) {
  auto compact = CompactJSON(text);
  if (!compact) return fail(compact.error());
  const std::string& s = *compact;
  auto v = json::Parse(s);
  // Arrays and scalars are valid JSON too and stop here, before the scan assumes outer braces.
  if (auto obj = json::AsObject(*v); !obj) return fail(obj.error());
  std::vector<std::pair<std::string, std::string>> members;
  // s is a valid compact object: "{", members separated by top-level commas, "}".
  size_t i = 1, start = 1;
  int depth = 0;
  bool inString = false, escaped = false;
  // The outer braces are left out of the scan, so depth 0 means directly inside the object.
  for (; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') --depth;
    else if (c == ',' && depth == 0) {
      // In {"a":1,"b":[2,3]} the comma at index 6 ends "a":1, while the one at 13 has depth 1 and
      // is passed over.
      members.emplace_back("", s.substr(start, i - start));
      start = i + 1;
    }
  }
  // No comma follows the last member, so it is added here; "{}" has size 2 and yields none.
  if (s.size() > 2) members.emplace_back("", s.substr(start, s.size() - 1 - start));
  for (auto& [name, raw] : members) {
    // The raw member starts with its name as a JSON string, followed by ':'.
    size_t end = 1;
    for (bool esc = false; end < raw.size(); ++end) {
      if (esc) esc = false;
      else if (raw[end] == '\\') esc = true;
      else if (raw[end] == '"') break;
    }
    // Here end is the index of the name's closing quote, so end + 1 characters take in both quotes
    // and the parser decodes any escapes.
    auto key = json::Parse(std::string_view(raw).substr(0, end + 1));
    if (!key || !key->is_string()) return fail("invalid object member");
    name = std::string(key->as_string());
  }
  return members;
}

}  // namespace t31
