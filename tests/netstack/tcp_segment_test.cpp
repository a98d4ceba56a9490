// TCP headers and options: parsing of what arrives (good and damaged), and what we write parses
// back to what was meant, byte for byte where the layout is fixed.
#include "netstack/tcp_segment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace t31::netstack {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A header with ports 40000 -> 443, seq 1000, ack 2000, `flags`, window 512, then `options`
// (padded with no-ops to whole words) and `payload`.
Bytes Header(std::uint8_t flags, Bytes options = {}, Bytes payload = {}) {
  while (options.size() % 4) options.push_back(1);
  // The size includes the padded options, so the payload starts on a word boundary, as the data
  // offset requires.
  Bytes b(kTcpHeaderLen + options.size() + payload.size());
  TcpSegment s;
  s.srcPort = 40000;
  s.dstPort = 443;
  s.seq = 1000;
  s.ack = 2000;
  s.flags = flags;
  s.window = 512;
  // Only the length of the options goes in, to set the data offset; copying the option bytes is
  // left to the code here.
  WriteTcpHeader(b.data(), s, options.size());
  std::copy(options.begin(), options.end(), b.begin() + kTcpHeaderLen);
  std::copy(payload.begin(), payload.end(), b.end() - static_cast<std::ptrdiff_t>(payload.size()));
  return b;
}

TEST(TcpSegment, ParseHeaders) {
  using Edit = std::function<Bytes(Bytes)>;
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    std::size_t options = 0, payload = 0;
    std::uint32_t seqLen = 0;
  };
  auto edit = [](Bytes b, Edit e) { return e(std::move(b)); };
  // SYN and FIN each take one sequence number, so 3 bytes with FIN count 4. Forty bytes of options
  // is the most a header can carry: the data offset has four bits, and 15 * 4 - 20 = 40. An offset
  // of 6 words claims 24 bytes where only 20 exist.
  const Case cases[] = {
      {"plain ACK", Header(kACK), true, 0, 0, 0},
      {"SYN takes one", Header(kSYN), true, 0, 0, 1},
      {"FIN after data", Header(kACK | kFIN, {}, {1, 2, 3}), true, 0, 3, 4},
      {"options and payload", Header(kACK | kPSH, {2, 4, 5, 0xb4}, {9, 9}), true, 4, 2, 2},
      {"forty bytes of options", Header(kSYN, Bytes(40, 1)), true, 40, 0, 1},
      {"shorter than a header", Bytes(19, 0), false},
      {"data offset 4", edit(Header(kACK), [](Bytes b) { b[12] = 4 << 4; return b; }), false},
      {"data offset past the end", edit(Header(kACK), [](Bytes b) { b[12] = 6 << 4; return b; }), false},
      {"source port 0", edit(Header(kACK), [](Bytes b) { b[0] = b[1] = 0; return b; }), false},
      {"destination port 0", edit(Header(kACK), [](Bytes b) { b[2] = b[3] = 0; return b; }), false},
      {"SYN with RST", Header(kSYN | kRST), false},
      {"SYN with FIN", Header(kSYN | kFIN), false},
      {"RST with ACK", Header(kRST | kACK), true, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpSegment s;
    // The options and payload in `s` are read after this call, so the bytes stay in the table
    // instead of a temporary.
    ASSERT_EQ(ParseTcp(c.bytes, s), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(s.srcPort, 40000);
    EXPECT_EQ(s.dstPort, 443);
    EXPECT_EQ(s.seq, 1000u);
    EXPECT_EQ(s.ack, 2000u);
    EXPECT_EQ(s.window, 512);
    EXPECT_EQ(s.options.size(), c.options);
    EXPECT_EQ(s.payload.size(), c.payload);
    EXPECT_EQ(s.seqLen(), c.seqLen);
  }
}

TEST(TcpSegment, ParseSynOptions) {
  struct Case {
    const char* name;
    Bytes options;
    bool ok;
    // The three values are the MSS, the window scale and SACK permitted. An absent MSS is 0, but
    // an absent scale is -1, because 0 is a valid scale.
    TcpOptions want{};
  };
  // 0x05b4 is 1460 and 0x0218 is 536. An unknown kind is stepped over by its length byte, while a
  // known kind with the wrong length fails the whole parse. In the end-of-options row, the bytes
  // 3, 99 after the 0 would be a length past the end, so success shows that the walk stopped.
  const Case cases[] = {
      {"none", {}, true, {}},
      {"MSS", {2, 4, 0x05, 0xb4}, true, {1460, -1, false}},
      {"window scale", {1, 3, 3, 7}, true, {0, 7, false}},
      {"window scale above 14 means 14", {3, 3, 15}, true, {0, 14, false}},
      {"SACK permitted", {4, 2}, true, {0, -1, true}},
      {"all three, as Linux sends them with timestamps",
       {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7}, true, {1460, 7, true}},
      {"unknown kinds are skipped", {30, 3, 0, 2, 4, 0x02, 0x18}, true, {536, -1, false}},
      {"end of options stops the walk", {2, 4, 0x05, 0xb4, 0, 3, 99}, true, {1460, -1, false}},
      {"kind without a length", {1, 1, 1, 2}, false},
      {"length below 2", {8, 1, 0, 0}, false},
      {"length past the end", {2, 4, 0x05}, false},
      {"MSS of 3 bytes", {2, 3, 5, 1}, false},
      {"window scale of 4 bytes", {3, 4, 1, 1}, false},
      {"SACK permitted of 3 bytes", {4, 3, 0, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpOptions o;
    ASSERT_EQ(ParseTcpOptions(c.options, o), c.ok);
    if (c.ok) {
      EXPECT_EQ(o, c.want);
    }
  }
}

TEST(TcpSegment, ParseSackBlocks) {
  // Builds a SACK option from raw edges, two for each block, so an odd count can express half a
  // block. Two no-ops in front make the whole a multiple of 4: two edges give 4 + 8 = 12 bytes.
  auto sack = [](std::vector<std::uint32_t> edges) {
    Bytes b = {1, 1, 5, static_cast<std::uint8_t>(2 + 4 * edges.size())};
    for (std::uint32_t e : edges) {
      b.resize(b.size() + 4);
      // The address is taken after the resize, which may move the storage.
      Store32(&b[b.size() - 4], e);
    }
    return b;
  };
  struct Case {
    const char* name;
    Bytes options;
    bool ok;
    std::vector<SackBlock> want;
  };
  const Case cases[] = {
      {"no SACK option", {2, 4, 0x05, 0xb4}, true, {}},
      {"one block", sack({100, 200}), true, {{100, 200}}},
      {"four blocks", sack({1, 2, 3, 4, 5, 6, 7, 8}), true, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}},
      {"block edges wrap", sack({0xfffffff0, 0x10}), true, {{0xfffffff0, 0x10}}},
      {"no block", {1, 1, 5, 2}, false, {}},
      {"half a block", sack({1}), false, {}},
      {"five blocks", sack({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), false, {}},
      {"length past the end", {5, 10, 0, 0, 0, 1}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpSack s;
    ASSERT_EQ(ParseTcpSack(c.options, s), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(std::vector<SackBlock>(s.Blocks().begin(), s.Blocks().end()), c.want);
  }
}

TEST(TcpSegment, WrittenSynOptionsParseBack) {
  struct Case {
    const char* name;
    TcpOptions options;
    Bytes want;  // the exact layout: each option padded to a word in front
  };
  // The no-ops go in front of a short option so that it ends on a word boundary: 1, 3, 3, 0 for
  // the scale and 1, 1, 4, 2 for SACK permitted. A scale of 0 is still written, and only -1 leaves
  // the option out.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"MSS", {1460, -1, false}, {2, 4, 0x05, 0xb4}},
      {"MSS and window scale 0", {1440, 0, false}, {2, 4, 0x05, 0xa0, 1, 3, 3, 0}},
      {"MSS, window scale, SACK permitted", {65495, 5, true}, {2, 4, 0xff, 0xd7, 1, 3, 3, 5, 1, 1, 4, 2}},
      {"SACK permitted alone", {0, -1, true}, {1, 1, 4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t buf[kMaxTcpOptionsLen] = {};
    std::size_t n = WriteTcpOptions(buf, c.options);
    // The exact bytes are checked before parsing back, since a writer and a parser with the same
    // mistake would still agree.
    ASSERT_EQ(Bytes(buf, buf + n), c.want);
    // The data offset counts 4-byte words, so any other length could not be expressed in the
    // header.
    EXPECT_EQ(n % 4, 0u);
    TcpOptions back;
    ASSERT_TRUE(ParseTcpOptions({buf, n}, back));
    EXPECT_EQ(back, c.options);
  }
}

TEST(TcpSegment, WrittenSackParsesBack) {
  const std::vector<SackBlock> blocks = {{10, 20}, {30, 40}, {50, 60}, {70, 80}, {90, 100}};
  // Runs from no blocks to five, covering both the empty case and a list that has to be cut.
  for (std::size_t n = 0; n <= blocks.size(); ++n) {
    SCOPED_TRACE(n);
    std::uint8_t buf[kMaxTcpOptionsLen] = {};
    std::size_t len = WriteTcpSack(buf, {blocks.data(), n});
    // Blocks beyond the limit are dropped from the end of the list, so a caller should put the
    // most important ones first.
    const std::size_t kept = std::min(n, kMaxSackBlocks);
    // Two no-ops, kind and length make 4 bytes, and each block adds two 4-byte edges, so two
    // blocks take 20. With no blocks nothing is written at all, because the parser rejects a SACK
    // option without one.
    ASSERT_EQ(len, kept ? 4 + 8 * kept : 0);
    ASSERT_LE(len, kMaxTcpOptionsLen);
    TcpSack back;
    ASSERT_TRUE(ParseTcpSack({buf, len}, back));
    EXPECT_EQ(std::vector<SackBlock>(back.Blocks().begin(), back.Blocks().end()),
              std::vector<SackBlock>(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(kept)));
  }
}

TEST(TcpSegment, WrittenHeaderParsesBack) {
  struct Case {
    const char* name;
    TcpSegment seg;
    Bytes options;
  };
  // The values sit near the ends of their ranges, such as ports 1 and 65535 and acknowledgement
  // 0x80000000, so a field that was cut short or sign-extended would show. The spans inside the
  // segment stay empty, since options and payload are placed by hand below.
  const Case cases[] = {
      {"SYN-ACK with options", {443, 40000, 0xfffffffe, 1001, kSYN | kACK, 65535, {}, {}}, {2, 4, 5, 0xb4, 1, 3, 3, 7}},
      {"reset", {80, 1, 7, 0, kRST, 0, {}, {}}, {}},
      {"data", {1, 65535, 1, 0x80000000, kACK | kPSH | kFIN, 1, {}, {}}, {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b(kTcpHeaderLen + c.options.size() + 3);
    WriteTcpHeader(b.data(), c.seg, c.options.size());
    std::copy(c.options.begin(), c.options.end(), b.begin() + kTcpHeaderLen);
    b[b.size() - 3] = 'a', b[b.size() - 2] = 'b', b[b.size() - 1] = 'c';
    // The TCP checksum also covers the IP addresses, which TcpSegment does not carry, so it can't
    // be computed at this point.
    EXPECT_EQ(Load16(&b[16]), 0) << "checksum left to the caller";
    EXPECT_EQ(Load16(&b[18]), 0) << "urgent pointer";
    TcpSegment s;
    ASSERT_TRUE(ParseTcp(b, s));
    EXPECT_EQ(s.srcPort, c.seg.srcPort);
    EXPECT_EQ(s.dstPort, c.seg.dstPort);
    EXPECT_EQ(s.seq, c.seg.seq);
    EXPECT_EQ(s.ack, c.seg.ack);
    EXPECT_EQ(s.flags, c.seg.flags);
    EXPECT_EQ(s.window, c.seg.window);
    EXPECT_EQ(Bytes(s.options.begin(), s.options.end()), c.options);
    EXPECT_EQ(Bytes(s.payload.begin(), s.payload.end()), (Bytes{'a', 'b', 'c'}));
  }
}

// Order is judged by distance modulo 2^32: from 0xfffffff0 to 0x10 is 32 steps forward, so the
// first is less even though its value is larger.
TEST(TcpSegment, SequenceComparisonsWrap) {
  struct Case {
    std::uint32_t a, b;
    bool lt;
  };
  // 0x7fffffff is the farthest a number can be ahead and still count as later. No row uses a
  // distance of exactly half the range.
  const Case cases[] = {
      {1, 2, true}, {2, 1, false}, {0xffffffff, 0, true}, {0xfffffff0, 0x10, true}, {0x10, 0xfffffff0, false},
      {0, 0x7fffffff, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " " << c.b);
    EXPECT_EQ(SeqLT(c.a, c.b), c.lt);
    EXPECT_EQ(SeqGT(c.b, c.a), c.lt);
    // Expecting `lt` from SeqLE holds only because no row has equal values; such a row would fail
    // here. Equality is covered by comparing `a` with itself below.
    EXPECT_EQ(SeqLE(c.a, c.b), c.lt);
    EXPECT_EQ(SeqGE(c.a, c.b), !c.lt);
    EXPECT_TRUE(SeqLE(c.a, c.a) && SeqGE(c.a, c.a) && !SeqLT(c.a, c.a) && !SeqGT(c.a, c.a));
  }
}

}  // namespace
}  // namespace t31::netstack
