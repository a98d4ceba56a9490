#include "base/scope.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cleanse.hpp"

namespace t31 {
namespace {

TEST(ScopeExit, RunsOnEveryWayOutInReverseOrderUnlessReleased) {
  std::vector<std::string> ran;
  {
    auto first = onExit([&] { ran.push_back("first"); });
    auto second = onExit([&] { ran.push_back("second"); });
    auto dropped = onExit([&] { ran.push_back("dropped"); });
    dropped.release();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "first"}));

  ran.clear();
  try {
    auto unwind = onExit([&] { ran.push_back("unwound"); });
    throw std::runtime_error("way out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"unwound"}));
}

// True when every byte of the `n` at `p` is zero.
bool allZero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A password shortened in place leaves its tail past size(): a cleanse of size() bytes would miss
// it. The whole capacity is zeroed.
TEST(Cleanse, StringCoversTheWholeCapacity) {
  for (std::size_t length : {std::size_t(7), std::size_t(100)}) {  // the short-string buffer and a heap one
    std::string secret(length, 'p');
    secret.resize(1);
    const char* buffer = secret.data();
    const std::size_t capacity = secret.capacity();
    ASSERT_GE(capacity, length);
    ASSERT_EQ(buffer[length - 1], 'p') << "the tail is still in the buffer";
    Cleanse(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), buffer) << "the same buffer, not a new one";
    EXPECT_TRUE(allZero(buffer, capacity)) << "length " << length;
  }
}

TEST(Cleanse, VectorArrayAndScopeGuard) {
  std::vector<std::uint8_t> key(64, 0xAB);
  key.resize(8);
  const auto* buffer = reinterpret_cast<const char*>(key.data());
  const std::size_t capacity = key.capacity();
  {
    CleanseOnExit guard{key};
  }
  EXPECT_TRUE(key.empty());
  EXPECT_TRUE(allZero(buffer, capacity));

  std::array<std::uint8_t, 32> fixed;
  fixed.fill(0x5A);
  Cleanse(fixed);
  EXPECT_TRUE(allZero(reinterpret_cast<const char*>(fixed.data()), fixed.size()));
}

}  // namespace
}  // namespace t31
