// The receiver's chunk set: runs added one by one or whole, against a plain
// set of indexes.
#include "core/directchunk/chunk_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace pelorvane::core::directchunk {
namespace {

using Runs = std::vector<std::pair<int64_t, int64_t>>;

// Builds the expected runs as half-open pairs. The set iterates in ascending order, so an index
// equal to the last run's end extends it and a larger one opens a new run: 0, 1, 2, 5 gives {0, 3}
// and {5, 6}.
Runs runsOf(const std::set<int64_t>& s) {
  Runs out;
  for (int64_t j : s) {
    if (!out.empty() && out.back().second == j) {
      ++out.back().second;
    } else {
      out.emplace_back(j, j + 1);
    }
  }
  return out;
}

TEST(ChunkSet, InsertRangeMergesWhatItTouches) {
  struct Case {
    const char* rule;
    Runs before;
    std::pair<int64_t, int64_t> add;
    int64_t added;
    Runs after;
  };
  // The number before the final runs counts only chunks not held before: adding 0 to 10 over three
  // single chunks gives 10 - 3 = 7. Runs that merely touch must join, as {0, 2}, {2, 5} and {5, 9}
  // become {0, 9}.
  const std::vector<Case> cases = {
      {"into nothing", {}, {3, 7}, 4, {{3, 7}}},
      {"empty range", {{0, 2}}, {5, 5}, 0, {{0, 2}}},
      {"reversed range", {{0, 2}}, {5, 1}, 0, {{0, 2}}},
      {"touching on both sides", {{0, 2}, {5, 9}}, {2, 5}, 3, {{0, 9}}},
      {"covering several runs", {{1, 2}, {4, 5}, {7, 8}, {20, 21}}, {0, 10}, 7, {{0, 10}, {20, 21}}},
      {"inside a run", {{0, 10}}, {3, 6}, 0, {{0, 10}}},
      {"overlapping the start of a run", {{5, 10}}, {2, 7}, 3, {{2, 10}}},
      {"apart from the others", {{0, 2}, {10, 12}}, {5, 7}, 2, {{0, 2}, {5, 7}, {10, 12}}},
  };
  for (const auto& c : cases) {
    ChunkSet s;
    for (auto [a, b] : c.before) s.InsertRange(a, b);
    const int64_t before = s.Count();
    EXPECT_EQ(s.InsertRange(c.add.first, c.add.second), c.added) << c.rule;
    EXPECT_EQ(s.Runs(), c.after) << c.rule;
    EXPECT_EQ(s.Count(), before + c.added) << c.rule;
  }
}

TEST(ChunkSet, AgreesWithAPlainSet) {
  std::mt19937 rng(7);
  ChunkSet s;
  std::set<int64_t> want;
  for (int step = 0; step < 4000; ++step) {
    const int64_t a = int64_t(rng() % 300);
    if (rng() % 2) {
      EXPECT_EQ(s.Insert(a), want.insert(a).second);
    } else {
      // b may equal a, so empty ranges are tried too.
      const int64_t b = a + int64_t(rng() % 12);
      int64_t fresh = 0;
      for (int64_t j = a; j < b; ++j) fresh += want.insert(j).second;
      EXPECT_EQ(s.InsertRange(a, b), fresh);
    }
    if (step % 97 == 0) {
      ASSERT_EQ(s.Runs(), runsOf(want)) << step;
      ASSERT_EQ(s.Count(), int64_t(want.size()));
      // The prefix is the end of the first run, but only if chunk 0 is held; testing for 0 first
      // also keeps front() off an empty list.
      ASSERT_EQ(s.ContiguousPrefix(), want.count(0) ? runsOf(want).front().second : 0);
    }
    // Empties both sets midway so that the later steps check a set that is used again after Clear.
    if (step == 2000) {
      s.Clear();
      want.clear();
    }
  }
  EXPECT_EQ(s.Runs(), runsOf(want));
}

// A 100 GiB file of 16 KiB chunks, all but a few: a handful of runs.
TEST(ChunkSet, ALargeFileIsAFewRuns) {
  const int64_t chunks = (int64_t(100) << 30) / 16384;
  ChunkSet s;
  EXPECT_EQ(s.InsertRange(0, chunks), chunks);
  // The hole at the last chunk leaves the second range empty, so one run remains instead of two;
  // hence an upper bound on the run count.
  for (int64_t hole : {int64_t(5), int64_t(70000), chunks - 1}) {
    ChunkSet t;
    t.InsertRange(0, hole);
    t.InsertRange(hole + 1, chunks);
    EXPECT_EQ(t.Count(), chunks - 1);
    EXPECT_LE(t.Runs().size(), 2u);
    EXPECT_FALSE(t.Contains(hole));
  }
  EXPECT_EQ(s.Runs(), (Runs{{0, chunks}}));
}

}  // namespace
}  // namespace pelorvane::core::directchunk
