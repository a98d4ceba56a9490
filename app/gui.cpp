#include "app/gui.hpp"

#include "app/gui_texts.hpp"
#include "platform/gui_launcher.hpp"

namespace t31 {

bool shouldLaunchGUI(const std::vector<std::string>& args) {
  return args.empty() || (args.size() == 1 && args[0] == "-gui-internal");
}

namespace {

// A text without the UTF-8 byte-order mark it may begin with: inside the composed script a mark is
// an ordinary character, which PowerShell would run as a command named "\uFEFF" and report as
// "The term '?' is not recognized" ahead of every real failure.
std::string_view withoutByteOrderMark(std::string_view text) {
  constexpr std::string_view mark = "\xEF\xBB\xBF";
  if (text.substr(0, mark.size()) == mark) text.remove_prefix(mark.size());
  return text;
}

}  // namespace

std::string localizedGUIScript(std::string_view messages, std::string_view i18n, std::string_view script) {
  messages = withoutByteOrderMark(messages);
  i18n = withoutByteOrderMark(i18n);
  script = withoutByteOrderMark(script);
  std::string out;
  out.reserve(messages.size() + i18n.size() + script.size() + 64);
  out += "$script:catalog=ConvertFrom-Json @'\n";
  out += messages;
  out += "\n'@\n";
  out += i18n;
  out += '\n';
  out += script;
  return out;
}

std::string guiScriptFile() {
  auto text = [](std::span<const std::uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  return "\xEF\xBB\xBF" + localizedGUIScript(text(guiMessages()), text(guiI18n()), text(guiScript()));
}

Status runGUI(const std::vector<std::string>& args) {
  const bool elevated = args.size() == 1 && args[0] == "-gui-internal";
  return platform::launchGUI(elevated, [] { return guiScriptFile(); });
}

}  // namespace t31
