// Version vectors as a table: comparisons, merges, explicit values and the
// JSON form, with the refusals of the reader.
#include <gtest/gtest.h>

#include <limits>

#include "folder/store/version_vector.h"

namespace pelorvane::folder {
namespace {

// Checks how version vectors are compared, merged and stamped, and how they pass through JSON.
// Vectors are values: an operation returns a new one and leaves its input as it was, while
// localCounter holds the state that moves forward between stamps. V appends the counters in the
// order given without sorting, so the literals here list their ids in ascending order.
Vector V(std::initializer_list<std::pair<const char*, uint64_t>> cs) {
  Vector v;
  for (auto [id, n] : cs) v.Counters.push_back(Counter{id, n});
  return v;
}

TEST(VersionVectorTest, Compare) {
  struct Case {
    const char* name;
    Vector a, b;
    Ordering want;
  };
  // Vectors that are each ahead somewhere are concurrent, and the first id that differs sets the
  // direction. For a:2,b:1 against a:1,b:3 the left side is ahead at a, which gives
  // ConcurrentLesser; swapping the sides gives ConcurrentGreater. Two devices comparing the same
  // pair therefore agree on one order. An absent id counts as 0.
  const Case cases[] = {
      {"empty, empty", {}, {}, Ordering::Equal},
      {"zero counter equals absence", V({{"a", 0}}), {}, Ordering::Equal},
      {"absence equals zero counter", {}, V({{"a", 0}}), Ordering::Equal},
      {"a:1 vs b:1", V({{"a", 1}}), V({{"b", 1}}), Ordering::ConcurrentLesser},
      {"b:1 vs a:1", V({{"b", 1}}), V({{"a", 1}}), Ordering::ConcurrentGreater},
      {"ahead on a", V({{"a", 2}, {"b", 1}}), V({{"a", 1}, {"b", 1}}), Ordering::Greater},
      {"behind on a", V({{"a", 1}, {"b", 1}}), V({{"a", 2}, {"b", 1}}), Ordering::Lesser},
      {"ahead then behind", V({{"a", 2}, {"b", 1}}), V({{"a", 1}, {"b", 3}}), Ordering::ConcurrentLesser},
      {"behind then ahead", V({{"a", 1}, {"b", 3}}), V({{"a", 2}, {"b", 1}}), Ordering::ConcurrentGreater},
      {"extra id on A", V({{"a", 1}, {"c", 1}}), V({{"a", 1}}), Ordering::Greater},
      {"extra id on B", V({{"a", 1}}), V({{"a", 1}, {"c", 1}}), Ordering::Lesser},
      {"prefix id sorts first", V({{"a", 1}}), V({{"ab", 1}}), Ordering::ConcurrentLesser},
      {"largest value", V({{"a", std::numeric_limits<uint64_t>::max()}}), V({{"a", 1}}), Ordering::Greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.Compare(c.b), c.want);
    const auto o = c.want;
    EXPECT_EQ(c.a.Equal(c.b), o == Ordering::Equal);
    // Concurrent pairs must fail both this check and the next, so LesserEqual is not simply the
    // opposite of Greater.
    EXPECT_EQ(c.a.LesserEqual(c.b), o == Ordering::Equal || o == Ordering::Lesser);
    EXPECT_EQ(c.a.GreaterEqual(c.b), o == Ordering::Equal || o == Ordering::Greater);
    EXPECT_EQ(c.a.Concurrent(c.b), o == Ordering::ConcurrentGreater || o == Ordering::ConcurrentLesser);
  }
}

TEST(VersionVectorTest, ChangesAreValues) {
  struct Case {
    const char* name;
    Vector got, want;
  };
  const Vector a5 = V({{"a", 5}});
  // Merge keeps the higher counter for each id: c is 3 on the left and 1 on the right, so 3 stays,
  // and b is taken over from the right.
  const Case cases[] = {
      {"SetExplicit never lowers", a5.SetExplicit("a", 1), V({{"a", 5}})},
      {"SetExplicit raises", a5.SetExplicit("a", 9), V({{"a", 9}})},
      {"SetExplicit inserts sorted", V({{"a", 5}, {"c", 2}}).SetExplicit("b", 1), V({{"a", 5}, {"b", 1}, {"c", 2}})},
      {"Merge", V({{"a", 1}, {"c", 3}}).Merge(V({{"b", 2}, {"c", 1}})), V({{"a", 1}, {"b", 2}, {"c", 3}})},
      {"Merge with empty", a5.Merge({}), a5},
      {"Merge into empty", Vector{}.Merge(a5), a5},
      {"DropOthers", V({{"a", 1}, {"b", 2}}).DropOthers("b"), V({{"b", 2}})},
      {"DropOthers absent", V({{"a", 1}}).DropOthers("z"), Vector{}},
      {"Copy of empty", Vector{}.Copy(), Vector{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(a5, V({{"a", 5}}));  // untouched by the operations above
  EXPECT_EQ(V({{"a", 1}, {"b", 7}}).CounterValue("b"), 7u);
  EXPECT_EQ(V({{"a", 1}}).CounterValue("b"), 0u);

  localCounter counter(4);
  // Update takes the next value of the counter, so a counter at 4 stamps 5. The second call stamps
  // 6 into a new vector.
  Vector u = Vector{}.Update("me", counter);
  EXPECT_EQ(u, V({{"me", 5}}));
  EXPECT_EQ(u.Update("me", counter), V({{"me", 6}}));
  // Raising to a lower value does nothing; the counter stays at 6.
  counter.RaiseTo(3);
  EXPECT_EQ(counter.Peek(), 6u);
  counter.RaiseTo(40);
  EXPECT_EQ(counter.Next(), 41u);

  // A value from a peer above the bound is not taken; the top of the range
  // is kept, never wrapped to 0.
  counter.RaiseTo(kMaxCounterValue + 1);
  EXPECT_EQ(counter.Peek(), 41u);
  // The bound itself is accepted, and own stamps may still go past it.
  counter.RaiseTo(kMaxCounterValue);
  EXPECT_EQ(counter.Next(), kMaxCounterValue + 1);
  localCounter top(UINT64_MAX - 1);
  // The first call reaches the largest value and the second returns it again.
  EXPECT_EQ(top.Next(), UINT64_MAX);
  EXPECT_EQ(top.Next(), UINT64_MAX);
  EXPECT_EQ(top.Peek(), UINT64_MAX);
}

TEST(VersionVectorTest, JSON) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused, with err a part of the message
    const char* err = "";
  };
  // Accepted input is brought to one form: null becomes an empty list, ids are sorted, id comes
  // before v, and <, & and > are escaped. The largest unsigned 64-bit number is kept exactly, and
  // one more is refused, as are -1 and 1.0.
  const Case cases[] = {
      {"[]", "[]"},
      {"null", "[]"},
      {R"([{"id":"b","v":2},{"id":"a","v":1}])", R"([{"id":"a","v":1},{"id":"b","v":2}])"},
      {R"([{"v":3,"id":"a"}])", R"([{"id":"a","v":3}])"},
      {R"([{"id":"a","v":18446744073709551615}])", R"([{"id":"a","v":18446744073709551615}])"},
      {R"([{"id":"<&>","v":1}])", R"([{"id":"\u003c\u0026\u003e","v":1}])"},
      {R"([{"id":"a","v":1},{"id":"a","v":2}])", nullptr, R"(Vector.UnmarshalJSON: duplicate ID "a")"},
      {R"([{"id":"a","v":18446744073709551616}])", nullptr, "Vector.UnmarshalJSON"},
      {R"([{"id":"a","v":-1}])", nullptr, "does not fit uint64"},
      {R"([{"id":"a","v":1.0}])", nullptr, "wrong JSON type"},
      {R"([{"id":"a","id":"b"}])", nullptr, "duplicate key"},
      {R"([{"id":7}])", nullptr, "wrong JSON type"},
      {R"({"id":"a"})", nullptr, "wrong JSON type"},
      {"[", nullptr, "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Starts with a counter already in place, so a refused text can be shown to leave the vector
    // untouched. After an accepted text keep is gone, because reading replaces the contents and
    // does not merge.
    Vector v = V({{"keep", 1}});
    auto st = v.UnmarshalJSON(c.in);
    if (!c.out) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.err), std::string::npos) << st.error().Message();
      // Refusals carry the name of the reader in front, also when the cause is in the JSON text
      // itself.
      EXPECT_EQ(st.error().Message().rfind("Vector.UnmarshalJSON", 0), 0u);
      EXPECT_EQ(v, V({{"keep", 1}}));
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(v.MarshalJSON(), c.out);
  }
  EXPECT_EQ(Vector{}.MarshalJSON(), "[]");
}

}  // namespace
}  // namespace pelorvane::folder
