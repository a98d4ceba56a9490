#include "protocol/write_coalescing.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace t31 {
namespace {

// Which writes are joined, and how much of them: a frame's header with the start of its payload,
// never more than one record, never a long first buffer or a lone one.
TEST(WriteCoalescing, JoinsAShortHeadWithWhatFollows) {
  static const std::uint8_t bytes[40000] = {};
  auto b = [](std::size_t n) { return boost::asio::const_buffer(bytes, n); };
  const struct {
    const char* what;
    std::vector<boost::asio::const_buffer> seq;
    std::size_t want;
  } table[] = {
      {"header and payload", {b(6), b(1000)}, 1006},
      {"header and a payload past one record", {b(14), b(32000)}, CoalesceRecordPayload},
      {"a head of exactly the limit", {b(CoalesceShortHead), b(100)}, CoalesceShortHead + 100},
      {"a head past the limit", {b(CoalesceShortHead + 1), b(100)}, 0},
      {"a lone buffer", {b(6)}, 0},
      {"empty buffers before the head", {b(0), b(0), b(2), b(10)}, 12},
      {"only empty buffers after the head", {b(2), b(0)}, 2},
      {"several short buffers", {b(3), b(1), b(5), b(20)}, 29},
      {"nothing", {}, 0},
  };
  for (const auto& c : table) EXPECT_EQ(CoalescedSize(c.seq), c.want) << c.what;
}

}  // namespace
}  // namespace t31
