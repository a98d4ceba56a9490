// The out-of-order ranges a receiver holds: kept sorted and merged, bounded in count, and taken
// off as the in-order data reaches them.
#include "netstack/sack_ranges.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace t31::netstack {
namespace {

using Blocks = std::vector<SackBlock>;

// Copies the held ranges into a vector, so that they can be compared with a table in one step. The
// tests feed half-open [begin, end) ranges in through Add, ask CanAdd whether the bound on the
// count allows one, and let Advance remove what the in-order data has reached.
Blocks Of(const SackRanges& r) { return Blocks(r.Blocks().begin(), r.Blocks().end()); }

TEST(SackRanges, AddKeepsThemSortedAndMerged) {
  struct Case {
    const char* name;
    Blocks add;
    Blocks want;
  };
  // Ranges that only touch are merged too, since 200 ends one and begins the next. In the last row
  // the order follows sequence distance, not plain value: 0xfffffff0 comes before 0x10.
  const Case cases[] = {
      {"one", {{100, 200}}, {{100, 200}}},
      {"apart, any order", {{500, 600}, {100, 200}, {300, 400}}, {{100, 200}, {300, 400}, {500, 600}}},
      {"touching ends merge", {{100, 200}, {200, 300}}, {{100, 300}}},
      {"touching starts merge", {{200, 300}, {100, 200}}, {{100, 300}}},
      {"overlap merges", {{100, 250}, {200, 300}}, {{100, 300}}},
      {"inside one changes nothing", {{100, 300}, {150, 160}}, {{100, 300}}},
      {"one spanning several takes them in", {{100, 200}, {300, 400}, {500, 600}, {150, 550}}, {{100, 600}}},
      {"one bridging two", {{100, 200}, {300, 400}, {200, 300}}, {{100, 400}}},
      {"across the wrap", {{0xfffffff0, 0xfffffff8}, {0x10, 0x20}, {0xfffffff8, 0x10}}, {{0xfffffff0, 0x20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sixteen is more than any row needs, so the bound on the count plays no part here.
    SackRanges r(16);
    for (const SackBlock& b : c.add) {
      ASSERT_TRUE(r.CanAdd(b.begin, b.end));
      r.Add(b.begin, b.end);
    }
    EXPECT_EQ(Of(r), c.want);
    EXPECT_EQ(r.size(), c.want.size());
  }
}

TEST(SackRanges, CountIsBounded) {
  SackRanges r(3);
  r.Add(100, 200);
  r.Add(300, 400);
  r.Add(500, 600);
  struct Case {
    const char* name;
    SackBlock b;
    bool can;
  };
  // The bound applies to the count after merging: 250 to 320 only widens a held range, and 200 to
  // 300 joins two and leaves fewer.
  const Case cases[] = {
      {"a fourth apart", {700, 800}, false},
      {"one before them all", {10, 20}, false},
      {"touching one", {600, 700}, true},
      {"overlapping one", {250, 320}, true},
      {"inside one", {120, 130}, true},
      {"bridging two", {200, 300}, true},
  };
  // All rows query the same object, which works only because CanAdd changes nothing.
  for (const auto& c : cases) EXPECT_EQ(r.CanAdd(c.b.begin, c.b.end), c.can) << c.name;
  r.Clear();
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(r.CanAdd(700, 800));
}

TEST(SackRanges, AdvanceTakesOffWhatTheInOrderDataReaches) {
  struct Case {
    const char* name;
    Blocks held;
    std::uint32_t next;
    std::uint32_t more;  // how far the in-order data grows past `next`
    Blocks left;
  };
  const Blocks three = {{200, 300}, {400, 500}, {600, 700}};
  // With `next` at 250 inside 200 to 300, the data grows by 50 and that range goes. At 500, the
  // exact end of a range, the growth is 0 but the range still goes, as does the one before it.
  const Case cases[] = {
      {"short of the first", three, 150, 0, three},
      {"at the first", three, 200, 100, {{400, 500}, {600, 700}}},
      {"inside the first", three, 250, 50, {{400, 500}, {600, 700}}},
      {"past the first, short of the second", three, 350, 0, {{400, 500}, {600, 700}}},
      {"past all", three, 800, 0, {}},
      {"at the end of one", three, 500, 0, {{600, 700}}},
      {"across the wrap", {{0xfffffff0, 0x10}}, 0xfffffff0, 0x20, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SackRanges r(16);
    for (const SackBlock& b : c.held) r.Add(b.begin, b.end);
    // Must run before the comparison below, because this call also removes the ranges.
    EXPECT_EQ(r.Advance(c.next), c.more);
    EXPECT_EQ(Of(r), c.left);
  }
}

}  // namespace
}  // namespace t31::netstack
