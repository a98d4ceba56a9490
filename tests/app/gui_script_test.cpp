// The window script file composed from the three carried texts, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "app/gui.hpp"
#include "app/gui_texts.hpp"

namespace t31 {
namespace {

std::string Text(std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(GuiScript, FramingIsExact) {
  // LF inside the framing, the texts' own CR LF and byte-order mark kept as they are.
  EXPECT_EQ(localizedGUIScript("{\"languages\":[]}\r\n", "function T {}\r\n", "\xEF\xBB\xBF" "Add-Type\r\n"),
            "$script:catalog=ConvertFrom-Json @'\n"
            "{\"languages\":[]}\r\n"
            "\n'@\n"
            "function T {}\r\n"
            "\n"
            "\xEF\xBB\xBF"
            "Add-Type\r\n");
}

TEST(GuiScript, FileCarriesTheEmbeddedTextsWithBothByteOrderMarks) {
  const std::string messages = Text(guiMessages()), i18n = Text(guiI18n()), script = Text(guiScript());
  ASSERT_FALSE(messages.empty());
  ASSERT_FALSE(i18n.empty());
  ASSERT_GE(script.size(), 3u);
  EXPECT_EQ(script.substr(0, 3), "\xEF\xBB\xBF");                 // the window script's own mark
  EXPECT_EQ(messages.substr(messages.size() - 2), "\r\n");         // one line of JSON + CR LF
  EXPECT_EQ(messages.find('\n'), messages.size() - 1);
  const std::string file = guiScriptFile();
  EXPECT_EQ(file, "\xEF\xBB\xBF" + localizedGUIScript(messages, i18n, script));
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
