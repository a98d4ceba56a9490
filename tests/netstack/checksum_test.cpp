// The Internet checksum (RFC 1071) against worked values and a plain reference sum, whichever
// way the bytes are cut into pieces.
#include "netstack/checksum.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_packets.hpp"

namespace t31::netstack {
namespace {

using namespace t31::netstack::testing;

// Sum of big-endian 16-bit words, an odd last byte padded with zero, folded and complemented.
std::uint16_t Reference(const std::vector<std::uint8_t>& b) {
  // One fold a word is enough to keep the sum within 16 bits: the largest case, 0xffff + 0xffff =
  // 0x1fffe, folds to 0xfffe + 1 = 0xffff, so no carry is left when the loop ends.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    sum += static_cast<std::uint32_t>(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

// Both the library and Reference must give each value. The later tests compare the two with each
// other, so a mistake they shared would go unseen without these fixed numbers.
TEST(Checksum, WorkedValues) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint16_t want;
  };
  // In the first row the words add to 0x2ddf0, the carry 2 folds in to give 0xddf2, and the
  // complement is 0x220d. In the carry row 0xffff + 0x0002 = 0x10001 folds to 0x0002.
  const Case cases[] = {
      {"RFC 1071 3: sum ddf2", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
      {"nothing", {}, 0xffff},
      {"one byte is the high byte", {0x01}, 0xfeff},
      {"odd length", {0x12, 0x34, 0x56}, static_cast<std::uint16_t>(~(0x1234 + 0x5600))},
      {"all ones sums to negative zero", {0xff, 0xff, 0xff, 0xff}, 0x0000},
      {"end-around carry", {0xff, 0xff, 0x00, 0x02}, static_cast<std::uint16_t>(~0x0002)},
      {"IPv4 header of RFC 1071's style example",
       {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8,
        0x00, 0xc7},
       0xb861},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InternetChecksum(c.bytes), c.want);
    EXPECT_EQ(Reference(c.bytes), c.want);
  }
}

// With the field zeroed first, the stored value is the complement of the sum of the rest. Adding
// it gives 0xffff, whose complement is 0. This is how a receiver verifies a packet, and Out relies
// on it too.
TEST(Checksum, DataHoldingItsChecksumSumsToZero) {
  for (std::size_t n : {2u, 8u, 20u, 21u, 1500u}) {
    auto b = Pattern(n, n);
    b[0] = 0;
    b[1] = 0;
    Store16(b.data(), InternetChecksum(b));
    EXPECT_EQ(InternetChecksum(b), 0) << n;
  }
}

// An odd cut splits a 16-bit word between two Add calls, so Checksum must remember the position
// from one call to the next. Cutting 7 bytes at 1 and 4, for instance, adds pieces of 1, 3 and 3
// bytes. Empty pieces must change nothing.
TEST(Checksum, AnyCutIntoPiecesGivesTheSameSum) {
  for (std::size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 64u, 99u}) {
    auto b = Pattern(n, 7 + n);
    const std::uint16_t want = Reference(b);
    ASSERT_EQ(InternetChecksum(b), want) << n;
    for (std::size_t a = 0; a <= n; ++a) {
      for (std::size_t z = a; z <= n; z += 3) {
        Checksum c;
        c.Add({b.data(), a});
        c.Add({b.data() + a, z - a});
        c.Add({b.data() + z, n - z});
        EXPECT_EQ(c.Finish(), want) << n << " cut at " << a << " and " << z;
      }
    }
  }
}

// The copy in b starts at its own allocation, while the span starts off bytes into big. The
// lengths run from 300 down to 293, so odd starts meet odd lengths as well.
TEST(Checksum, UnalignedStartsGiveTheSameSum) {
  auto big = Pattern(300, 3);
  for (std::size_t off = 0; off < 8; ++off) {
    std::vector<std::uint8_t> b(big.begin() + static_cast<std::ptrdiff_t>(off), big.end());
    EXPECT_EQ(InternetChecksum({big.data() + off, big.size() - off}), Reference(b)) << off;
  }
}

TEST(Checksum, WordsAddLikeTheirBytesAtEvenAndOddPositions) {
  for (bool odd : {false, true}) {
    SCOPED_TRACE(odd ? "after an odd byte" : "aligned");
    Checksum words, bytes;
    if (odd) {
      words.Add(std::vector<std::uint8_t>{0xab});
      bytes.Add(std::vector<std::uint8_t>{0xab});
    }
    // After the odd byte the words no longer line up with the arguments: ab 12, 34 89, ab cd, ef
    // 00. Add16 and Add32 must therefore split their values as Add does with bytes.
    words.Add16(0x1234);
    words.Add32(0x89abcdef);
    bytes.Add(std::vector<std::uint8_t>{0x12, 0x34, 0x89, 0xab, 0xcd, 0xef});
    EXPECT_EQ(words.Finish(), bytes.Finish());
  }
}

TEST(Checksum, PseudoHeadersOfBothFamilies) {
  struct Case {
    const char* name;
    IpAddr src, dst;
    std::vector<std::uint8_t> header;  // the pseudo-header spelled out (RFC 9293 3.1, RFC 8200 8.1)
  };
  const IpAddr s4 = V4(192, 0, 2, 1), d4 = V4(198, 51, 100, 7);
  const IpAddr s6 = V6Last(0x2001, 1), d6 = V6Last(0xfd00, 0x22);
  auto v6 = [&] {
    std::vector<std::uint8_t> h(s6.bytes.begin(), s6.bytes.end());
    h.insert(h.end(), d6.bytes.begin(), d6.bytes.end());
    // The length 1500 is 0x05dc. IPv6 gives it 32 bits and puts three zero bytes before the
    // protocol, 40 bytes in all; IPv4 uses one zero byte, the protocol and a 16-bit length, 12 in
    // all.
    std::vector<std::uint8_t> tail = {0, 0, 0x05, 0xdc, 0, 0, 0, kProtoTCP};
    h.insert(h.end(), tail.begin(), tail.end());
    return h;
  }();
  const Case cases[] = {
      {"IPv4", s4, d4, {192, 0, 2, 1, 198, 51, 100, 7, 0, kProtoTCP, 0x05, 0xdc}},
      {"IPv6", s6, d6, v6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checksum pseudo;
    pseudo.AddPseudo(c.src, c.dst, kProtoTCP, 1500);
    EXPECT_EQ(pseudo.Finish(), InternetChecksum(c.header));
  }
}

}  // namespace
}  // namespace t31::netstack
