#include "platform/common/network_script.hpp"

#include "base/base64.hpp"

namespace t31::platform {

std::string quote(std::string_view text) {
  // PowerShell ends a single-quoted string at any of the single-quote characters, the typographic
  // ones (U+2018..U+201B) included; each is doubled so that it stays literal text.
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // These characters are E2 80 98 to E2 80 9B in UTF-8. The length test keeps a sequence cut off
    // at the end of the text from being read past; its bytes are copied unchanged.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        out.append(text.substr(i, 3));
        out.append(text.substr(i, 3));
        // Skips two bytes and the loop's own step skips the third, so U+2019 goes in as three
        // bytes and comes out as six.
        i += 2;
        continue;
      }
    }
    out += c;
  }
  out += '\'';
  return out;
}

std::vector<std::string> psArguments(std::string_view script) {
  std::string command(kScriptPrefix);
  command += script;
  return {"-NoProfile", "-NonInteractive", "-Command", std::move(command)};
}

std::string setupScript(std::string_view name, const std::vector<std::string>& prefixes, std::string_view journal) {
  std::string s(windowsRoutes);
  // The leading line feed keeps the call off the script's last line. For two prefixes the result
  // reads Initialize-T31Network 'name' @('p1','p2'), followed by -JournalPath only when a journal
  // is given.
  s += "\nInitialize-T31Network ";
  s += quote(name);
  s += " @(";
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) s += ',';
    s += quote(prefixes[i]);
  }
  s += ')';
  if (!journal.empty()) {
    s += " -JournalPath ";
    s += quote(journal);
  }
  return s;
}

std::string cleanupScript(std::string_view state) {
  std::string s(windowsRoutes);
  s += "\n$state=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('";
  // The Base64 alphabet has no quote character, so the encoded record cannot end the literal
  // around it.
  s += Base64Encode(state);
  s += "')) | ConvertFrom-Json; Restore-T31Network $state";
  return s;
}

}  // namespace t31::platform
