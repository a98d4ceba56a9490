// Offloaded TUN reads cut into the packets the stack expects. The kernel path itself (a local TCP
// sender through a TUN with segmentation offload) runs in the stack's and the engine's TUN tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/tun_offload.hpp"
#include "test_packets.hpp"

namespace t31::platform {
namespace {

using namespace t31::netstack;
using namespace t31::netstack::testing;

std::vector<std::uint8_t> withHeader(std::uint8_t flags, std::uint8_t gso, std::uint16_t hdrLen, std::uint16_t gsoSize,
                                     std::uint16_t csumStart, std::uint16_t csumOffset,
                                     const std::vector<std::uint8_t>& packet) {
  std::vector<std::uint8_t> r(kVnetHdrLen + packet.size());
  r[0] = flags;
  r[1] = gso;
  std::memcpy(&r[2], &hdrLen, 2);
  std::memcpy(&r[4], &gsoSize, 2);
  std::memcpy(&r[6], &csumStart, 2);
  std::memcpy(&r[8], &csumOffset, 2);
  std::copy(packet.begin(), packet.end(), r.begin() + kVnetHdrLen);
  return r;
}

// The transport checksum of a parsed packet is right.
bool transportSumOk(const IpPacket& ip) {
  // The sum runs over the pseudo-header and the whole payload, the stored checksum included, so a
  // correct packet finishes at zero.
  Checksum c;
  c.AddPseudo(ip.src, ip.dst, ip.proto, static_cast<std::uint32_t>(ip.payload.size()));
  c.Add(ip.payload);
  return c.Finish() == 0;
}

TEST(OffloadReader, CutsTcpSuperPacketsIntoCheckedSegments) {
  struct Case {
    const char* name;
    IpAddr src, dst;
    // The header's segmentation type: 1 for TCP over IPv4, 4 for TCP over IPv6, with 0x80 added
    // for ECN.
    std::uint8_t gso;
    std::size_t payload;
    bool hopByHop = false;  // an IPv6 extension header before TCP
  };
  const Case cases[] = {
      {"IPv4, three segments with a short tail", V4(10, 0, 0, 2), V4(1, 1, 1, 1), 1, 1448 * 2 + 700},
      {"IPv6, exactly two segments", V6Last(0xfd31, 2), V6Last(0x2606, 1), 4, 1428 * 2},
      {"IPv4 with ECN, one segment", V4(10, 0, 0, 2), V4(1, 1, 1, 1), 1 | 0x80, 100},
      {"IPv6 with a hop-by-hop header", V6Last(0xfd31, 2), V6Last(0x2606, 1), 4, 1420 * 2 + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool v6 = c.src.v6;
    // Chosen so that a full segment is exactly 1500 bytes, the size of `out`: 1500 - 20 - 32 =
    // 1448 for IPv4, 1500 - 40 - 32 = 1428 for IPv6, and 8 less with the extension header.
    const std::size_t mss = c.hopByHop ? 1420 : v6 ? 1428 : 1448;
    Tcp t;
    t.src = {c.src, 40000};
    t.dst = {c.dst, 443};
    t.seq = 0xfffff000;  // the sequence numbers wrap inside the super-packet
    t.ack = 77;
    t.flags = kACK | kPSH | kFIN | 0x80;  // CWR
    // Twelve bytes of options, two of padding and a ten-byte timestamp, make the TCP header 32
    // bytes long; the 32s below rest on this.
    t.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    t.payload = Pattern(c.payload, 3);
    auto super = t.Build();
    std::size_t ipLen = v6 ? kIPv6HeaderLen : kIPv4HeaderLen;
    if (c.hopByHop) {
      // Names TCP as the next header; its length byte of 0 means 8 bytes in all.
      const std::uint8_t hbh[8] = {kProtoTCP, 0, 1, 4, 0, 0, 0, 0};  // PadN
      super.insert(super.begin() + kIPv6HeaderLen, hbh, hbh + 8);
      // Next header 0 announces the hop-by-hop header, and the payload length must then grow by
      // its 8 bytes.
      super[6] = 0;
      Store16(&super[4], static_cast<std::uint16_t>(super.size() - kIPv6HeaderLen));
      ipLen += 8;
    }
    Store16(&super[ipLen + 16], 0x1234);  // left to us: whatever the kernel put there
    if (!v6) Store16(&super[10], 0);
    // Flag 1 says the checksum is still to be completed, in the field 16 bytes into the TCP
    // header.
    auto read = withHeader(1, c.gso, static_cast<std::uint16_t>(ipLen + 32), static_cast<std::uint16_t>(mss),
                           static_cast<std::uint16_t>(ipLen), 16, super);

    OffloadReader r;
    ASSERT_TRUE(r.Load(read));
    std::vector<std::uint8_t> out(1500), data;
    // Rounds up: 3596 bytes at 1448 give 3 segments, the last of 700; 2841 at 1420 also give 3,
    // the last of a single byte.
    const std::size_t want = (c.payload + mss - 1) / mss;
    std::size_t segs = 0;
    // Next returns 0 once the super-packet is used up. `out` is overwritten by each call, so the
    // payload is collected in `data`.
    while (std::size_t n = r.Next(out)) {
      IpPacket ip;
      ASSERT_EQ(ParseIp({out.data(), n}, ip), Verdict::Ok) << "segment " << segs;
      ASSERT_EQ(ip.proto, kProtoTCP);
      EXPECT_TRUE(transportSumOk(ip)) << "segment " << segs;
      const std::uint8_t* tcp = ip.payload.data();
      // `data` holds the payload of the earlier segments, so its size is this segment's distance
      // from the first sequence number.
      EXPECT_EQ(Load32(tcp + 4), t.seq + static_cast<std::uint32_t>(data.size()));
      EXPECT_EQ(Load32(tcp + 8), 77u);
      // FIN and PSH belong to the last segment and CWR to the first. With a single segment, as in
      // the ECN case, it is both and carries all three.
      const bool last = segs + 1 == want;
      EXPECT_EQ((tcp[13] & kFIN) != 0, last);
      EXPECT_EQ((tcp[13] & kPSH) != 0, last);
      EXPECT_EQ((tcp[13] & 0x80) != 0, segs == 0);
      EXPECT_NE(tcp[13] & kACK, 0);
      if (!v6) {
        EXPECT_EQ(Load16(out.data() + 4), 7 + segs) << "IPv4 identification";
      }
      ASSERT_LE(n - ipLen - 32, mss);
      data.insert(data.end(), tcp + 32, ip.payload.data() + ip.payload.size());
      ++segs;
    }
    EXPECT_EQ(segs, want);
    EXPECT_EQ(data, t.payload);
    EXPECT_TRUE(r.Empty());
  }
}

TEST(OffloadReader, CompletesPartialChecksumsOfSinglePackets) {
  // UDP over IPv4 and IPv6, the checksum field holding only the pseudo-header's sum, as the
  // kernel leaves it; and a packet whose checksum is already complete.
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Endpoint src{v6 ? V6Last(0xfd31, 2) : V4(10, 0, 0, 2), 5353};
    Endpoint dst{v6 ? V6Last(0x2606, 1) : V4(1, 1, 1, 1), 53};
    auto pkt = Udp(src, dst, Pattern(333, 9));
    const std::size_t ipLen = v6 ? kIPv6HeaderLen : kIPv4HeaderLen;
    Checksum pseudo;
    pseudo.AddPseudo(src.addr, dst.addr, kProtoUDP, static_cast<std::uint32_t>(pkt.size() - ipLen));
    // Finish gives the complemented sum, so inverting it again leaves the plain pseudo-header sum
    // that a partial checksum holds.
    Store16(&pkt[ipLen + 6], static_cast<std::uint16_t>(~pseudo.Finish()));
    OffloadReader r;
    // Segmentation type 0 marks a single packet; the UDP checksum sits 6 bytes into its header.
    auto read = withHeader(1, 0, 0, 0, static_cast<std::uint16_t>(ipLen), 6, pkt);
    ASSERT_TRUE(r.Load(read));
    std::vector<std::uint8_t> out(1500);
    std::size_t n = r.Next(out);
    ASSERT_EQ(n, pkt.size());
    IpPacket ip;
    ASSERT_EQ(ParseIp({out.data(), n}, ip), Verdict::Ok);
    EXPECT_TRUE(transportSumOk(ip));
    EXPECT_EQ(r.Next(out), 0u);
  }
  auto whole = Udp({V4(10, 0, 0, 2), 1}, {V4(1, 1, 1, 1), 2}, Bytes("as it is"));
  OffloadReader r;
  // With no flag set the checksum is already whole, so the packet has to come out byte for byte as
  // it went in.
  auto read = withHeader(0, 0, 0, 0, 0, 0, whole);
  ASSERT_TRUE(r.Load(read));
  std::vector<std::uint8_t> out(1500);
  ASSERT_EQ(r.Next(out), whole.size());
  EXPECT_TRUE(std::equal(whole.begin(), whole.end(), out.begin()));
}

TEST(OffloadReader, DropsWhatItCannotUse) {
  Tcp t;
  t.src = {V4(10, 0, 0, 2), 1};
  t.dst = {V4(1, 1, 1, 1), 2};
  t.payload = Pattern(3000, 1);
  auto tcp4 = t.Build();
  auto udp4 = Udp({V4(10, 0, 0, 2), 1}, {V4(1, 1, 1, 1), 2}, Pattern(100, 2));
  Tcp t6 = t;
  t6.src = {V6Last(0xfd31, 2), 1};
  t6.dst = {V6Last(0x2606, 1), 2};
  auto extNoCsum = t6.Build();
  extNoCsum[6] = 0;  // says an extension header follows; nothing says where TCP starts
  struct Case {
    const char* name;
    std::vector<std::uint8_t> read;
  };
  // Leaves 10 of the 20 bytes of the TCP header after the IPv4 header.
  std::vector<std::uint8_t> shortHeader(tcp4.begin(), tcp4.begin() + 30);
  std::vector<std::uint8_t> badOffset(tcp4.begin(), tcp4.begin() + 70);
  // The upper four bits count 32-bit words: 15 * 4 = 60 bytes, while 70 - 20 leaves only 50.
  badOffset[kIPv4HeaderLen + 12] = 0xf0;  // a 60-byte TCP header in 50 bytes
  // Each read is refused for the reason in its name. In the checksum field case the start, 20,
  // lies inside the packet, but start plus offset does not, so both have to be checked together.
  const Case cases[] = {
      {"only a header", std::vector<std::uint8_t>(kVnetHdrLen, 0)},
      {"shorter than a header", {1, 2, 3}},
      {"UDP segmentation, never asked for", withHeader(0, 5, 28, 1000, 0, 0, udp4)},
      {"TCPv4 segmentation of a UDP packet", withHeader(0, 1, 28, 1000, 0, 0, udp4)},
      {"TCPv6 segmentation of an IPv4 packet", withHeader(0, 4, 40, 1000, 0, 0, tcp4)},
      {"IPv6 extension headers without a checksum start", withHeader(0, 4, 60, 1000, 0, 0, extNoCsum)},
      {"no segment size", withHeader(0, 1, 40, 0, 0, 0, tcp4)},
      {"headers cut off", withHeader(0, 1, 40, 1000, 0, 0, shortHeader)},
      {"TCP header past the end", withHeader(0, 1, 40, 1000, 0, 0, badOffset)},
      {"checksum field past the end", withHeader(1, 0, 0, 0, 20, static_cast<std::uint16_t>(tcp4.size()), tcp4)},
      {"checksum start past the end", withHeader(1, 0, 0, 0, static_cast<std::uint16_t>(tcp4.size() + 1), 0, tcp4)},
  };
  for (const auto& c : cases) {
    OffloadReader r;
    EXPECT_FALSE(r.Load(c.read)) << c.name;
    std::vector<std::uint8_t> out(1500);
    // A refused read must leave nothing behind for Next to hand out.
    EXPECT_EQ(r.Next(out), 0u) << c.name;
  }
  // A segment that does not fit the caller's buffer is cut short (and the stack drops it).
  OffloadReader r;
  // The first segment would be 40 + 1460 = 1500 bytes; with room for 600, Next writes and returns
  // 600.
  auto read = withHeader(0, 1, 40, 1460, 0, 0, tcp4);
  ASSERT_TRUE(r.Load(read));
  std::vector<std::uint8_t> small(600);
  EXPECT_EQ(r.Next(small), 600u);
}

}  // namespace
}  // namespace t31::platform
