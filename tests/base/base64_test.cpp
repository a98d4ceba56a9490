/*
 * Checks the encoder and decoder against one table of byte strings, including non-ASCII bytes that
 * need + and /, then gives the decoder malformed text it has to refuse.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace t31 {
namespace {

TEST(Base64, StandardTableAndStrictDecoding) {
  std::vector<std::pair<std::string, std::string>> table = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
  for (const auto& [plain, enc] : table) {
    EXPECT_EQ(Base64Encode(plain), enc);
    auto d = Base64Decode(enc);
    ASSERT_TRUE(d.has_value()) << enc;
    EXPECT_EQ(std::string(d->begin(), d->end()), plain);
  }
  // Padding must be complete and final: even two valid encodings joined are refused.
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v=", "Zm=v", "====", "Zg=a"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace t31
