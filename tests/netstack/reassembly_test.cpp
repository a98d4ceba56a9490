// Fragment reassembly, fragment by fragment: orders that complete, overlaps and contradictions
// that drop the datagram, and the limits on count, bytes and time.
#include "netstack/reassembly.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_packets.hpp"

namespace t31::netstack {
namespace {

using namespace t31::netstack::testing;
using namespace std::chrono_literals;
using Outcome = Reassembler::Outcome;
using RClock = Reassembler::Clock;

// Most tests here hand Reassembler::Add ready-made IpPacket values, so no wire format is involved;
// only the last test goes through ParseIp. Each Add returns an outcome, and on Complete it also
// fills in the whole payload and its protocol. Time is passed in as an argument, so expiry is
// tested without waiting.
const IpAddr kSrc = V4(10, 0, 0, 2), kDst = V4(10, 0, 0, 1);

// One fragment of a datagram whose bytes are `data`: [begin, end), the last one when `last`.
struct Piece {
  // Byte offsets into the datagram, not the header's units of 8. The length is end - begin, so {8,
  // 8} is an empty fragment.
  std::uint32_t begin, end;
  bool last;
};

// Builds what a parsed fragment would look like. The payload is a view into `data`, so the vector
// must outlive the returned packet. The id, source and protocol defaults make pieces belong to one
// datagram unless a test changes one of them.
IpPacket Fragment(const std::vector<std::uint8_t>& data, Piece p, std::uint32_t id = 1, IpAddr src = kSrc,
                  std::uint8_t proto = kProtoUDP) {
  IpPacket ip;
  ip.src = src;
  // The destination follows the source's IP version, so a packet never mixes the two.
  ip.dst = src.v6 ? V6Last(0xfd00, 1) : kDst;
  ip.proto = proto;
  ip.fragment = true;
  ip.fragId = id;
  ip.fragOffset = p.begin;
  ip.moreFragments = !p.last;
  // Needs begin <= end <= data.size(); subspan does not check this.
  ip.payload = std::span<const std::uint8_t>(data).subspan(p.begin, p.end - p.begin);
  return ip;
}

TEST(Reassembly, FragmentOrders) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    // The outcome of each piece in turn.
    std::vector<Outcome> want;
  };
  const auto P = Outcome::Pending, C = Outcome::Complete, D = Outcome::Dropped;
  // A last piece fixes the length, and anything that contradicts it drops: an end of 20 and then
  // one of 16, an end of 8 when bytes 8 to 16 are already held, or data from 16 on after an end of
  // 16. An exact duplicate counts as an overlap and drops as well.
  const Case cases[] = {
      {"in order", {{0, 8, false}, {8, 16, false}, {16, 20, true}}, {P, P, C}},
      {"last first", {{16, 20, true}, {0, 8, false}, {8, 16, false}}, {P, P, C}},
      {"middle last", {{0, 8, false}, {16, 20, true}, {8, 16, false}}, {P, P, C}},
      {"one piece that is the whole", {{0, 20, true}}, {C}},
      {"exact duplicate drops", {{0, 8, false}, {0, 8, false}}, {P, D}},
      {"overlap with the one before drops", {{0, 16, false}, {8, 20, true}}, {P, D}},
      {"overlap with the one after drops", {{8, 16, false}, {0, 16, false}}, {P, D}},
      {"two different ends drop", {{16, 20, true}, {8, 16, true}}, {P, D}},
      {"last before data already held drops", {{8, 16, false}, {0, 8, true}}, {P, D}},
      {"a piece after completion starts anew", {{0, 8, true}, {8, 16, false}}, {C, P}},
      {"past the end of a pending datagram drops", {{8, 16, true}, {16, 24, false}}, {P, D}},
      {"empty fragment drops", {{8, 8, false}}, {D}},
  };
  const auto data = Pattern(32, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reassembler for each case, since all of them use the same id and addresses and would
    // otherwise join each other's leftovers.
    Reassembler r;
    ASSERT_EQ(c.pieces.size(), c.want.size());
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      std::span<const std::uint8_t> whole;
      std::uint8_t proto = 0;
      // The highest end seen so far equals the datagram's length at the moment it completes: 20
      // for pieces ending at 8, 16 and 20, in whatever order they came.
      total = std::max(total, c.pieces[i].end);
      ASSERT_EQ(r.Add(Fragment(data, c.pieces[i]), RClock::now(), whole, proto), c.want[i]) << "piece " << i;
      if (c.want[i] == Outcome::Complete) {
        EXPECT_EQ(proto, kProtoUDP);
        EXPECT_EQ(std::vector<std::uint8_t>(whole.begin(), whole.end()),
                  std::vector<std::uint8_t>(data.begin(), data.begin() + total));
      }
    }
  }
}

TEST(Reassembly, DatagramsAreKeptApart) {
  // Pieces of different identifications, sources and (IPv4) protocols interleave.
  const auto a = Pattern(24, 1), b = Pattern(24, 2);
  Reassembler r;
  std::span<const std::uint8_t> whole;
  std::uint8_t proto = 0;
  auto now = RClock::now();
  EXPECT_EQ(r.Add(Fragment(a, {0, 8, false}, 1), now, whole, proto), Outcome::Pending);
  EXPECT_EQ(r.Add(Fragment(b, {0, 8, false}, 2), now, whole, proto), Outcome::Pending);
  // Datagram 1 from kSrc holds bytes 0 to 8 and lacks exactly 8 to 24. If the source were not part
  // of the key, this piece would complete it; Pending shows that it is. The next line does the
  // same for the protocol.
  EXPECT_EQ(r.Add(Fragment(b, {8, 24, true}, 1, V4(10, 0, 0, 3)), now, whole, proto), Outcome::Pending);
  EXPECT_EQ(r.Add(Fragment(b, {8, 24, true}, 1, kSrc, kProtoTCP), now, whole, proto), Outcome::Pending);
  EXPECT_EQ(r.Pending(), 4u);
  ASSERT_EQ(r.Add(Fragment(b, {8, 24, true}, 2), now, whole, proto), Outcome::Complete);
  EXPECT_EQ(std::vector<std::uint8_t>(whole.begin(), whole.end()), b);
  ASSERT_EQ(r.Add(Fragment(a, {8, 24, true}, 1), now, whole, proto), Outcome::Complete);
  // Comparing with `a` also shows that none of the stray pieces cut from `b` got into this
  // datagram.
  EXPECT_EQ(std::vector<std::uint8_t>(whole.begin(), whole.end()), a);
  // The two left over are the ones from the other source and the other protocol, which never
  // received their first 8 bytes.
  EXPECT_EQ(r.Pending(), 2u);
}

TEST(Reassembly, IPv6TakesTheProtocolOfTheFirstFragment) {
  const auto data = Pattern(16, 3);
  const IpAddr src6 = V6Last(0xfd00, 2);
  Reassembler r;
  std::span<const std::uint8_t> whole;
  std::uint8_t proto = 0;
  auto now = RClock::now();
  // Later fragments of IPv6 may name anything as their next header.
  EXPECT_EQ(r.Add(Fragment(data, {8, 16, true}, 7, src6, 60), now, whole, proto), Outcome::Pending);
  // Unlike IPv4, pieces with different protocol values still join here. The piece at offset 0
  // arrives second, yet its TCP is reported and not the 60 that came first.
  ASSERT_EQ(r.Add(Fragment(data, {0, 8, false}, 7, src6, kProtoTCP), now, whole, proto), Outcome::Complete);
  EXPECT_EQ(proto, kProtoTCP);
}

TEST(Reassembly, LimitsOfCountBytesAndTime) {
  const auto data = Pattern(65535, 4);
  std::span<const std::uint8_t> whole;
  std::uint8_t proto = 0;
  auto now = RClock::now();
  {
    SCOPED_TRACE("the oldest gives way to the newest");
    Reassembler::Limits lim;
    lim.maxDatagrams = 2;
    Reassembler r(lim);
    // All three arrive at the same `now`, so the oldest is decided by order of arrival: id 3
    // pushes out id 1.
    for (std::uint32_t id = 1; id <= 3; ++id) r.Add(Fragment(data, {0, 8, false}, id), now, whole, proto);
    EXPECT_EQ(r.Pending(), 2u);
    EXPECT_EQ(r.Add(Fragment(data, {8, 16, true}, 1), now, whole, proto), Outcome::Pending) << "1 started anew";
    // Restarting id 1 just above again needed a slot, and id 2, by then the oldest, gave way. That
    // is why id 3 still has its first half and completes.
    EXPECT_EQ(r.Add(Fragment(data, {8, 16, true}, 3), now, whole, proto), Outcome::Complete);
  }
  {
    SCOPED_TRACE("bytes");
    Reassembler::Limits lim;
    lim.maxBytes = 10000;
    Reassembler r(lim);
    EXPECT_EQ(r.Add(Fragment(data, {0, 4000, false}, 1), now, whole, proto), Outcome::Pending);
    EXPECT_LE(r.Bytes(), lim.maxBytes);
    // 4000 held plus 8000 new would pass 10000. Here the newcomer is refused and the older
    // datagram stays, the opposite of the count limit.
    EXPECT_EQ(r.Add(Fragment(data, {0, 8000, false}, 2), now, whole, proto), Outcome::Dropped);
    EXPECT_EQ(r.Pending(), 1u);
    EXPECT_LE(r.Bytes(), lim.maxBytes);
  }
  {
    SCOPED_TRACE("time");
    Reassembler::Limits lim;
    lim.timeout = 5s;
    Reassembler r(lim);
    r.Add(Fragment(data, {0, 8, false}, 1), now, whole, proto);
    r.Add(Fragment(data, {0, 8, false}, 2), now + 3s, whole, proto);
    EXPECT_EQ(r.Expire(now + 4s), 0u);
    // The limit is inclusive: id 1 goes when it is exactly 5 s old, while id 2, which started at 3
    // s, is only 2 s old.
    EXPECT_EQ(r.Expire(now + 5s), 1u);
    EXPECT_EQ(r.Pending(), 1u);
    // A piece that arrives late finds its datagram gone and starts it again.
    EXPECT_EQ(r.Add(Fragment(data, {8, 16, true}, 2), now + 9s, whole, proto), Outcome::Pending);
    // Expire was not called after id 2 passed its limit at 8 s, so Add itself must have discarded
    // the stale half. The one pending datagram is the new one.
    EXPECT_EQ(r.Pending(), 1u);
  }
  {
    SCOPED_TRACE("largest datagram");
    Reassembler r;
    // 32768 + 32767 = 65535 bytes, which has to fit within the default limits.
    EXPECT_EQ(r.Add(Fragment(data, {32768, 65535, true}, 1), now, whole, proto), Outcome::Pending);
    EXPECT_EQ(r.Add(Fragment(data, {0, 32768, false}, 1), now, whole, proto), Outcome::Complete);
    EXPECT_EQ(whole.size(), 65535u);
  }
}

// Buffers of completed datagrams are kept for reuse; a new datagram takes one only while its
// capacity fits the byte limit, so the count never passes the limit.
TEST(Reassembly, KeptBuffersStayWithinTheLimit) {
  Reassembler::Limits lim;
  lim.maxBytes = 70000;
  Reassembler r(lim);
  const IpAddr src = V4(10, 0, 0, 2), dst = V4(10, 0, 0, 1);
  std::span<const std::uint8_t> whole;
  std::uint8_t proto = 0;
  // Three datagrams of 60000 bytes complete one after another, so that large buffers are available
  // for reuse before the second loop starts.
  for (std::uint16_t id = 1; id <= 3; ++id) {
    int complete = 0;
    for (auto& f : Fragments(src, dst, kProtoUDP, Pattern(60000, 1), 1400, id)) {
      IpPacket ip;
      ASSERT_EQ(ParseIp(f, ip), Verdict::Ok);
      if (r.Add(ip, RClock::now(), whole, proto) == Reassembler::Outcome::Complete) ++complete;
    }
    ASSERT_EQ(complete, 1);
  }
  // Only the first fragment of each is added, so all four stay pending together. Two of them on
  // 60000-byte buffers would already count 120000 against the limit of 70000.
  for (std::uint16_t id = 10; id < 14; ++id) {
    auto first = Fragments(src, dst, kProtoUDP, Pattern(3000, 2), 1400, id)[0];
    IpPacket ip;
    ASSERT_EQ(ParseIp(first, ip), Verdict::Ok);
    EXPECT_EQ(r.Add(ip, RClock::now(), whole, proto), Reassembler::Outcome::Pending) << id;
    EXPECT_LE(r.Bytes(), lim.maxBytes) << id;
  }
}

}  // namespace
}  // namespace t31::netstack
