// The composition of the network script's calls.
#include <gtest/gtest.h>

#include "platform/common/network_script.hpp"

namespace {

using namespace t31::platform;

TEST(NetworkScript, QuoteKeepsEveryTextLiteral) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"T31", "'T31'"},
      {"", "''"},
      {"it's", "'it''s'"},
      {"''", "''''''"},
      {"a\u2019b\u2018c", "'a\u2019\u2019b\u2018\u2018c'"},  // PowerShell ends strings at these too
      {"$(x) `n \"", "'$(x) `n \"'"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quote(text), quoted) << text;
}

TEST(NetworkScript, SetUpAndCleanUpComposition) {
  const std::string setup = setupScript("VPN 'T31'", {"203.0.113.7/32", "198.51.100.9/32"});
  EXPECT_EQ(setup, std::string(windowsRoutes) +
                       "\nInitialize-T31Network 'VPN ''T31''' @('203.0.113.7/32','198.51.100.9/32')");

  const std::string cleanup = cleanupScript(R"({"Index":7,"Guid":"{a'b}"})");
  EXPECT_EQ(cleanup, std::string(windowsRoutes) +
                         "\n$state=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String("
                         "'eyJJbmRleCI6NywiR3VpZCI6InthJ2J9In0=')) | ConvertFrom-Json; Restore-T31Network $state");

  const auto args = psArguments("Get-Date");
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[1], "-NonInteractive");
  EXPECT_EQ(args[2], "-Command");
  EXPECT_EQ(args[3],
            "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[System.Text.UTF8Encoding]::new(); Get-Date");
}

TEST(NetworkScript, Base64IsStandardWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64Encode(in), out);
}

}  // namespace
