// The window script file composed from the three carried texts, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "app/gui.hpp"
#include "app/gui_texts.hpp"

namespace t31 {
namespace {

std::string Text(std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(GuiScript, FramingIsExact) {
  // LF inside the framing, the texts' own CR LF kept as they are; a byte-order mark at the start of
  // any text is dropped (inside the script it would run as an unknown command).
  const std::string want =
      "$script:catalog=ConvertFrom-Json @'\n"
      "{\"languages\":[]}\r\n"
      "\n'@\n"
      "function T {}\r\n"
      "\n"
      "Add-Type\r\n";
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(localizedGUIScript("{\"languages\":[]}\r\n", "function T {}\r\n", "Add-Type\r\n"), want);
  EXPECT_EQ(localizedGUIScript(bom + "{\"languages\":[]}\r\n", bom + "function T {}\r\n", bom + "Add-Type\r\n"), want);
  // Only a leading mark goes: one inside a text is that text's own business.
  const std::string inner = localizedGUIScript("{}", "", "Add-Type # " + bom + "\r\n");
  EXPECT_EQ(inner.substr(inner.size() - 16), "Add-Type # " + bom + "\r\n");
}

TEST(GuiScript, FileCarriesTheEmbeddedTextsBehindOneByteOrderMark) {
  const std::string messages = Text(guiMessages()), i18n = Text(guiI18n()), script = Text(guiScript());
  ASSERT_FALSE(messages.empty());
  ASSERT_FALSE(i18n.empty());
  ASSERT_GE(script.size(), 3u);
  EXPECT_EQ(script.substr(0, 3), "\xEF\xBB\xBF");                 // the window script's own mark
  EXPECT_EQ(messages.substr(messages.size() - 2), "\r\n");         // one line of JSON + CR LF
  EXPECT_EQ(messages.find('\n'), messages.size() - 1);
  const std::string file = guiScriptFile();
  EXPECT_EQ(file, "\xEF\xBB\xBF" + localizedGUIScript(messages, i18n, script));
  EXPECT_EQ(file.find("\xEF\xBB\xBF", 1), std::string::npos);    // the one mark is the file's first
  EXPECT_NE(file.find(script.substr(3)), std::string::npos);         // the script whole, behind it
  // The here-string ends only where the framing ends it.
  EXPECT_EQ(file.find("\n'@"), file.find("\n'@\n" + i18n));
}

TEST(GuiScript, OnlyNoArgumentsOrTheLoneInternalFlagSelectTheWindow) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, true},
      {{"-gui-internal"}, true},
      {{"-gui-internal", "-version"}, false},
      {{"--gui-internal"}, false},
      {{"-gui-internal=true"}, false},
      {{""}, false},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(shouldLaunchGUI(args), want) << ::testing::PrintToString(args);
}

}  // namespace
}  // namespace t31
