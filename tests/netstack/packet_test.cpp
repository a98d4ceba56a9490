// IPv4 and IPv6 parsing and writing, packet by packet: what each field becomes, and the verdict
// for each kind of damage.
#include "netstack/packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "test_packets.hpp"

namespace t31::netstack {
namespace {

using namespace t31::netstack::testing;

// Every packet starts out well-formed between these endpoints, and most damaged cases then change
// a single field or the length, so the verdict can be traced to that one change. ParseIp is judged
// in both directions: against hand-edited bytes, and against what WriteIpHeader produced.
const IpAddr kSrc4 = V4(10, 0, 0, 2), kDst4 = V4(93, 184, 216, 34);
const IpAddr kSrc6 = V6Last(0xfd00, 2), kDst6 = V6Last(0x2001, 0x34);

// Recomputes the IPv4 header checksum after an edit, so that ParseIp reaches the edited field
// instead of stopping at BadChecksum. The packet must hold at least 12 bytes, because bytes 10 and
// 11 are written without a check.
std::vector<std::uint8_t> Refix4(std::vector<std::uint8_t> p) {
  std::size_t ihl = (p[0] & 0x0f) * 4u;
  // The sum covers the checksum field itself, so the old value has to be cleared first.
  Store16(&p[10], 0);
  // The length is capped because some edits claim more header than there is: first byte 0x4f means
  // 15 * 4 = 60 bytes, while that packet is cut to 50.
  Store16(&p[10], InternetChecksum({p.data(), std::min(ihl, p.size())}));
  return p;
}

// An IPv6 packet whose payload starts with `ext` (extension headers) after next header `first`.
std::vector<std::uint8_t> V6With(std::uint8_t first, const std::vector<std::uint8_t>& rest) {
  return IpWrap(kSrc6, kDst6, first, rest);
}

// Each edit gets its own copy of one 60-byte packet, 20 bytes of header and 40 of payload, so the
// cases can't affect each other.
TEST(Packet, IPv4FieldsAndVerdicts) {
  const auto payload = Pattern(40, 1);
  const auto good = IpWrap(kSrc4, kDst4, kProtoUDP, payload);
  using Edit = std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)>;
  struct Case {
    const char* name;
    Edit edit;
    Verdict want;
    std::size_t payloadLen = 0;  // for Ok
  };
  // The bounds sit right at the edge: total length 19 is one below the header and 61 is one past
  // the packet. 0x2000 is the more-fragments flag, and 36 bytes of payload is not a multiple of 8.
  // Offset 0x1fff counts units of 8, so 65528 + 40 passes 65535. The version 5 edit leaves the
  // checksum stale yet wants Malformed, so the version has to be judged before the checksum.
  const Case cases[] = {
      {"as written", [](auto p) { return p; }, Verdict::Ok, 40},
      {"trailing bytes are cut", [](auto p) { p.resize(p.size() + 7, 0xee); return p; }, Verdict::Ok, 40},
      {"with 4 bytes of options",
       [&](auto) {
         std::vector<std::uint8_t> p(24 + payload.size());
         // The four option bytes are passed as payload, which makes the total length 20 + 4 + 40 =
         // 64. Raising the IHL to 6 on the next line then turns them into header without touching
         // the total length.
         WriteIpHeader(p.data(), kSrc4, kDst4, kProtoUDP, 4 + payload.size(), 1, false);
         p[0] = 0x46;
         p[20] = 1, p[21] = 1, p[22] = 1, p[23] = 0;  // no-ops and end of options
         std::copy(payload.begin(), payload.end(), p.begin() + 24);
         return Refix4(p);
       },
       Verdict::Ok, 40},
      {"empty", [](auto) { return std::vector<std::uint8_t>{}; }, Verdict::Malformed},
      {"version 5", [](auto p) { p[0] = 0x55; return p; }, Verdict::Malformed},
      {"shorter than a header", [](auto p) { p.resize(19); return p; }, Verdict::Malformed},
      {"IHL 4", [](auto p) { p[0] = 0x44; return Refix4(p); }, Verdict::Malformed},
      {"IHL beyond the packet", [](auto p) { p[0] = 0x4f; p.resize(50); return Refix4(p); }, Verdict::Malformed},
      {"total length below IHL", [](auto p) { Store16(&p[2], 19); return Refix4(p); }, Verdict::Malformed},
      {"total length beyond the packet", [](auto p) { Store16(&p[2], 61); return Refix4(p); }, Verdict::Malformed},
      {"header checksum", [](auto p) { p[10] ^= 1; return p; }, Verdict::BadChecksum},
      {"reserved flag", [](auto p) { p[6] |= 0x80; return Refix4(p); }, Verdict::Malformed},
      {"multicast destination", [](auto p) { p[16] = 224; return Refix4(p); }, Verdict::Unsupported},
      {"broadcast destination", [](auto p) { p[16] = 255; return Refix4(p); }, Verdict::Unsupported},
      {"destination 0.x", [](auto p) { p[16] = 0; return Refix4(p); }, Verdict::Unsupported},
      {"multicast source", [](auto p) { p[12] = 239; return Refix4(p); }, Verdict::Unsupported},
      {"non-final fragment not a multiple of 8",
       [](auto p) { Store16(&p[6], 0x2000); p.resize(20 + 36); Store16(&p[2], 56); return Refix4(p); },
       Verdict::Malformed},
      {"fragment past 65535", [](auto p) { Store16(&p[6], 0x1fff); return Refix4(p); }, Verdict::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.edit(good);
    IpPacket ip;
    // A wrong verdict ends the whole test, because the field checks below mean nothing after it;
    // the trace names the case.
    ASSERT_EQ(ParseIp(p, ip), c.want);
    if (c.want != Verdict::Ok) continue;
    EXPECT_EQ(ip.src, kSrc4);
    EXPECT_EQ(ip.dst, kDst4);
    EXPECT_EQ(ip.proto, kProtoUDP);
    EXPECT_EQ(ip.ttl, 64);
    EXPECT_FALSE(ip.fragment);
    // The low four bits of the first byte count 4-byte words: 0x45 gives 20 bytes, and 0x46, the
    // case with options, gives 24.
    EXPECT_EQ(ip.header.size(), static_cast<std::size_t>((p[0] & 0x0f) * 4));
    // The size must be asserted first: std::equal below takes its length from the expected payload
    // alone and would read past a shorter ip.payload.
    ASSERT_EQ(ip.payload.size(), c.payloadLen);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), ip.payload.begin()));
  }
}

TEST(Packet, IPv4Fragments) {
  struct Case {
    const char* name;
    // This is the raw 16-bit header word: 0x4000 is don't fragment, 0x2000 is more fragments, and
    // the low 13 bits are the offset in units of 8 bytes.
    std::uint16_t flagsAndOffset;
    std::size_t payloadLen;
    bool fragment, more;
    std::uint32_t offset;
  };
  // IpPacket reports offsets in bytes, so raw 3 becomes 24 and raw 5 becomes 40. The last fragment
  // may carry 13 bytes, since only the ones before it need a multiple of 8.
  const Case cases[] = {
      {"first", 0x2000, 16, true, true, 0},
      {"middle", 0x2000 | 3, 16, true, true, 24},
      {"last", 5, 13, true, false, 40},
      {"don't fragment alone is whole", 0x4000, 13, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = IpWrap(kSrc4, kDst4, kProtoUDP, Pattern(c.payloadLen, 2));
    Store16(&p[4], 0xbeef);
    Store16(&p[6], c.flagsAndOffset);
    // This must follow both stores, because the identification and the flags are covered by the
    // header checksum.
    p = Refix4(p);
    IpPacket ip;
    ASSERT_EQ(ParseIp(p, ip), Verdict::Ok);
    EXPECT_EQ(ip.fragment, c.fragment);
    EXPECT_EQ(ip.moreFragments, c.more);
    EXPECT_EQ(ip.fragOffset, c.offset);
    EXPECT_EQ(ip.fragId, 0xbeefu);
    EXPECT_EQ(ip.payload.size(), c.payloadLen);
  }
}

TEST(Packet, IPv6ExtensionHeadersAndVerdicts) {
  // Only the next-header value says this is TCP; the bytes are a plain pattern. Its length of 24
  // is a multiple of 8, so it can also serve as the payload of a non-final fragment.
  const auto tcp = Pattern(24, 3);
  auto cat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // An 8-byte hop-by-hop, routing or destination-options header followed by `next`.
  auto opts = [](std::uint8_t next) { return std::vector<std::uint8_t>{next, 0, 1, 4, 0, 0, 0, 0}; };
  // A fragment header at `offset` (a multiple of 8).
  auto frag = [](std::uint8_t next, std::uint16_t offset, bool more, std::uint32_t id) {
    std::vector<std::uint8_t> f(8);
    f[0] = next;
    // An offset that is a multiple of 8 leaves the low three bits free, so it is stored as it is,
    // with the more-fragments flag in bit 0.
    Store16(&f[2], static_cast<std::uint16_t>(offset | (more ? 1 : 0)));
    Store32(&f[4], id);
    return f;
  };
  // Cases hold finished packets rather than edits: the IPv6 header has no checksum to repair after
  // a change.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    Verdict want;
    std::uint8_t proto = 0;
    std::size_t payloadLen = 0;
    bool fragment = false;
  };
  // Chains are built from the inside out, each header naming the one after it. A length byte of 4
  // means (4 + 1) * 8 = 40 bytes, but only 8 + 24 = 32 follow the fixed header. An offset of 65528
  // plus 24 bytes passes 65535. A fragment header with offset 0 and no more to come is expected to
  // read as a whole packet.
  std::vector<Case> cases = {
      {"plain", V6With(kProtoTCP, tcp), Verdict::Ok, kProtoTCP, 24},
      {"hop-by-hop, routing, destination options", V6With(0, cat(opts(43), cat(opts(60), cat(opts(kProtoTCP), tcp)))),
       Verdict::Ok, kProtoTCP, 24},
      {"hop-by-hop not first", V6With(60, cat(opts(0), cat(opts(kProtoTCP), tcp))), Verdict::Malformed},
      {"extension header cut short", V6With(60, {kProtoTCP, 0, 0}), Verdict::Malformed},
      {"extension header longer than the packet", V6With(60, cat({kProtoTCP, 4, 0, 0, 0, 0, 0, 0}, tcp)),
       Verdict::Malformed},
      {"nine extension headers", [&] {
         std::vector<std::uint8_t> p = tcp;
         p = cat(opts(kProtoTCP), p);
         // Eight more in front of the one that names TCP make nine headers.
         for (int i = 0; i < 8; ++i) p = cat(opts(60), p);
         return V6With(60, p);
       }(), Verdict::Unsupported},
      {"atomic fragment is a whole packet", V6With(44, cat(frag(kProtoTCP, 0, false, 9), tcp)), Verdict::Ok, kProtoTCP,
       24},
      {"first fragment", V6With(44, cat(frag(kProtoUDP, 0, true, 9), tcp)), Verdict::Ok, kProtoUDP, 24, true},
      {"non-final fragment not a multiple of 8", V6With(44, cat(frag(kProtoUDP, 0, true, 9), Pattern(20, 1))),
       Verdict::Malformed},
      {"fragment past 65535", V6With(44, cat(frag(kProtoUDP, 65528, false, 9), tcp)), Verdict::Malformed},
      {"fragment header cut short", V6With(44, {kProtoUDP, 0, 0, 1}), Verdict::Malformed},
  };
  {
    auto p = V6With(kProtoTCP, tcp);
    p.resize(p.size() + 5, 0xee);
    cases.push_back({"trailing bytes are cut", p, Verdict::Ok, kProtoTCP, 24});
  }
  {
    auto p = V6With(kProtoTCP, tcp);
    // Bytes 4 and 5 hold the payload length; zero with data still following is expected to be
    // Unsupported rather than an empty packet.
    Store16(&p[4], 0);
    cases.push_back({"jumbogram", p, Verdict::Unsupported});
  }
  {
    auto p = V6With(kProtoTCP, tcp);
    // One more than the 24 bytes that follow the header.
    Store16(&p[4], 25);
    cases.push_back({"payload length beyond the packet", p, Verdict::Malformed});
  }
  {
    auto p = V6With(kProtoTCP, tcp);
    // Byte 24 is the first byte of the destination address, after 8 fixed bytes and the 16 of the
    // source.
    p[24] = 0xff;
    cases.push_back({"multicast destination", p, Verdict::Unsupported});
  }
  {
    auto p = V6With(kProtoTCP, tcp);
    p.resize(39);
    cases.push_back({"shorter than a header", p, Verdict::Malformed});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IpPacket ip;
    ASSERT_EQ(ParseIp(c.packet, ip), c.want);
    if (c.want != Verdict::Ok) continue;
    EXPECT_EQ(ip.src, kSrc6);
    EXPECT_EQ(ip.dst, kDst6);
    EXPECT_EQ(ip.ttl, 64);
    EXPECT_EQ(ip.proto, c.proto);
    EXPECT_EQ(ip.fragment, c.fragment);
    // The header view stays at the fixed 40 bytes even when extension headers were skipped, so
    // those belong to neither the header nor the payload.
    EXPECT_EQ(ip.header.size(), kIPv6HeaderLen);
    ASSERT_EQ(ip.payload.size(), c.payloadLen);
    EXPECT_TRUE(std::equal(tcp.begin(), tcp.end(), ip.payload.begin()));
  }
}

TEST(Packet, ExtensionsAfterReassembly) {
  struct Case {
    const char* name;
    std::uint8_t proto;
    std::vector<std::uint8_t> payload;
    Verdict want;
    std::uint8_t wantProto = 0;
    std::size_t wantLen = 0;
  };
  // Both arguments move past the headers: 10 bytes less one 8-byte header leave 2, and 17 less two
  // leave 1. A length byte of 1 claims 16 bytes where only 8 are held.
  const Case cases[] = {
      {"none", kProtoUDP, {1, 2, 3}, Verdict::Ok, kProtoUDP, 3},
      {"destination options", 60, {kProtoTCP, 0, 1, 4, 0, 0, 0, 0, 9, 9}, Verdict::Ok, kProtoTCP, 2},
      {"routing then destination options", 43,
       {60, 0, 0, 0, 0, 0, 0, 0, kProtoUDP, 0, 0, 0, 0, 0, 0, 0, 7}, Verdict::Ok, kProtoUDP, 1},
      {"cut short", 60, {kProtoTCP, 0, 1}, Verdict::Malformed},
      {"longer than the payload", 60, {kProtoTCP, 1, 0, 0, 0, 0, 0, 0}, Verdict::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SkipIPv6Extensions rewrites the protocol and the span in place, so it works on locals and
    // leaves the table alone.
    std::uint8_t proto = c.proto;
    std::span<const std::uint8_t> payload = c.payload;
    ASSERT_EQ(SkipIPv6Extensions(proto, payload), c.want);
    if (c.want != Verdict::Ok) continue;
    EXPECT_EQ(proto, c.wantProto);
    EXPECT_EQ(payload.size(), c.wantLen);
  }
}

TEST(Packet, WrittenHeadersParseBack) {
  struct Case {
    const char* name;
    IpAddr src, dst;
    bool dontFragment;
  };
  const Case cases[] = {
      {"IPv4", kSrc4, kDst4, false},
      {"IPv4, don't fragment", kSrc4, kDst4, true},
      {"IPv6", kSrc6, kDst6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = Pattern(100, 4);
    // Sized for the longer IPv6 header; the resize below trims the 20 spare bytes when the header
    // turns out to be IPv4.
    std::vector<std::uint8_t> p(kIPv6HeaderLen + payload.size());
    std::size_t h = WriteIpHeader(p.data(), c.src, c.dst, kProtoTCP, payload.size(), 0x1234, c.dontFragment);
    EXPECT_EQ(h, c.src.v6 ? kIPv6HeaderLen : kIPv4HeaderLen);
    std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(h));
    p.resize(h + payload.size());
    if (!c.src.v6) {
      // Summing a header together with its correct stored checksum gives 0, so this checks the
      // written value without computing it separately.
      EXPECT_EQ(InternetChecksum({p.data(), h}), 0);
      EXPECT_EQ(Load16(&p[4]), 0x1234);
      EXPECT_EQ((Load16(&p[6]) & 0x4000) != 0, c.dontFragment);
    }
    IpPacket ip;
    ASSERT_EQ(ParseIp(p, ip), Verdict::Ok);
    EXPECT_EQ(ip.src, c.src);
    EXPECT_EQ(ip.dst, c.dst);
    EXPECT_EQ(ip.proto, kProtoTCP);
    EXPECT_FALSE(ip.fragment);
    ASSERT_EQ(ip.payload.size(), payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), ip.payload.begin()));
  }
}

// The bytes are checked one by one, because a store and a load that both used the wrong order
// would still agree with each other.
TEST(Packet, BigEndianFields) {
  std::uint8_t b[4] = {};
  Store16(b, 0xa1b2);
  EXPECT_EQ(b[0], 0xa1);
  EXPECT_EQ(b[1], 0xb2);
  EXPECT_EQ(Load16(b), 0xa1b2);
  Store32(b, 0x01020304);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[3], 4);
  EXPECT_EQ(Load32(b), 0x01020304u);
}

}  // namespace
}  // namespace t31::netstack
