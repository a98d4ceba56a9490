// The byte embedding that carries wintun.dll in the Windows build, run on small fixture files:
// the embedded bytes must equal the file's, every value and the size included.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace t31::test {
std::span<const std::uint8_t> embeddedSample();
std::span<const std::uint8_t> embeddedEmpty();
}  // namespace t31::test

namespace {

std::vector<std::uint8_t> readFile(const std::string& name) {
  std::ifstream in(std::string(T31_TESTDATA) + "/embed/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbedBytes, EqualsTheFile) {
  struct Case {
    std::string file;
    std::span<const std::uint8_t> embedded;
  };
  for (const auto& c : {Case{"sample.bin", t31::test::embeddedSample()}, Case{"empty.bin", t31::test::embeddedEmpty()}}) {
    SCOPED_TRACE(c.file);
    std::vector<std::uint8_t> want = readFile(c.file);
    std::vector<std::uint8_t> got(c.embedded.begin(), c.embedded.end());
    EXPECT_EQ(got, want);
  }
  // The sample holds every byte value, so no value can be lost or mistranslated unnoticed.
  EXPECT_GE(t31::test::embeddedSample().size(), 256u);
}

}  // namespace
