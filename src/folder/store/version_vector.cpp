/*
 * Implements version vectors, which tell whether one state of a file descends from another or both
 * changed independently. Lookup, Merge and Compare rely on the counters being sorted by ID without
 * repeats; setOrInsert and Merge preserve that order, and FromCounters establishes it for parsed
 * input. Operations build a new vector, except UnmarshalJSON, which replaces the counters in place
 * once the whole input has been accepted.
 */
#include "folder/store/version_vector.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace pelorvane::folder {

namespace {
bool idLess(const Counter& a, const Counter& b) { return a.ID < b.ID; }

std::string quoteID(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}
}  // namespace

// Binary search finds the first ID not below id, which is also the place to insert a new one. From
// {a:3, c:1}, setting b to 2 gives {a:3, b:2, c:1}, while setting a to 2 leaves it at 3.
Vector Vector::setOrInsert(std::string_view id, uint64_t v) const {
  Vector out = *this;
  auto it = std::lower_bound(out.Counters.begin(), out.Counters.end(), id,
                             [](const Counter& c, std::string_view k) { return c.ID < k; });
  if (it != out.Counters.end() && it->ID == id) {
    if (v > it->Value) it->Value = v;
  } else {
    out.Counters.insert(it, Counter{std::string(id), v});
  }
  return out;
}

// The result is ahead of this vector only if the counter has already reached id's value. With id
// at 9 and Next returning 6, the 9 stays and the two compare as Equal; RaiseTo beforehand avoids
// that.
Vector Vector::Update(std::string_view id, localCounter& counter) const { return setOrInsert(id, counter.Next()); }

// Despite the name, a value below the present one is not stored.
Vector Vector::SetExplicit(std::string_view id, uint64_t v) const { return setOrInsert(id, v); }

// Walks both sorted lists in step and takes the larger value for a shared ID, so the result is at
// least as new as either input: {a:2, c:1} with {a:1, b:4} gives {a:2, b:4, c:1}.
Vector Vector::Merge(const Vector& b) const {
  if (b.Counters.empty()) return *this;
  if (Counters.empty()) return b;
  Vector out;
  out.Counters.reserve(Counters.size() + b.Counters.size());
  size_t i = 0, j = 0;
  while (i < Counters.size() && j < b.Counters.size()) {
    const Counter& x = Counters[i];
    const Counter& y = b.Counters[j];
    if (x.ID == y.ID) {
      out.Counters.push_back(Counter{x.ID, std::max(x.Value, y.Value)});
      i++, j++;
    } else if (x.ID < y.ID) {
      out.Counters.push_back(x);
      i++;
    } else {
      out.Counters.push_back(y);
      j++;
    }
  }
  for (; i < Counters.size(); i++) out.Counters.push_back(Counters[i]);
  for (; j < b.Counters.size(); j++) out.Counters.push_back(b.Counters[j]);
  return out;
}

// Walks both lists by ID and stops at the first step that contradicts the direction found so far.
// For {a:2, b:1} against {a:1, b:3}, a sets Greater, then b is behind, so the result is
// ConcurrentLesser. The suffix names the side of that last step, not an overall winner.
Ordering Vector::Compare(const Vector& b) const {
  Ordering result = Ordering::Equal;
  // The ahead and behind steps; false when the walk ends early.
  auto ahead = [&]() {
    if (result == Ordering::Lesser) return false;
    result = Ordering::Greater;
    return true;
  };
  auto behind = [&]() {
    if (result == Ordering::Greater) return false;
    result = Ordering::Lesser;
    return true;
  };
  const auto& A = Counters;
  const auto& B = b.Counters;
  size_t i = 0, j = 0;
  while (i < A.size() || j < B.size()) {
    if (i < A.size() && j < B.size() && A[i].ID == B[j].ID) {
      if (A[i].Value > B[j].Value && !ahead()) return Ordering::ConcurrentGreater;
      if (A[i].Value < B[j].Value && !behind()) return Ordering::ConcurrentLesser;
      i++, j++;
    } else if (j >= B.size() || (i < A.size() && A[i].ID < B[j].ID)) {
      // An ID found on one side only counts when its value is above 0, so {a:0} compares as Equal
      // to an empty vector although operator== tells them apart.
      if (A[i].Value > 0 && !ahead()) return Ordering::ConcurrentGreater;
      i++;
    } else {
      if (B[j].Value > 0 && !behind()) return Ordering::ConcurrentLesser;
      j++;
    }
  }
  return result;
}

// False for concurrent vectors, as is GreaterEqual; a false result here therefore does not mean
// that this vector is newer.
bool Vector::LesserEqual(const Vector& b) const {
  auto o = Compare(b);
  return o == Ordering::Equal || o == Ordering::Lesser;
}

bool Vector::GreaterEqual(const Vector& b) const {
  auto o = Compare(b);
  return o == Ordering::Equal || o == Ordering::Greater;
}

bool Vector::Concurrent(const Vector& b) const {
  auto o = Compare(b);
  return o == Ordering::ConcurrentGreater || o == Ordering::ConcurrentLesser;
}

uint64_t Vector::CounterValue(std::string_view id) const {
  auto it = std::lower_bound(Counters.begin(), Counters.end(), id,
                             [](const Counter& c, std::string_view k) { return c.ID < k; });
  return it != Counters.end() && it->ID == id ? it->Value : 0;
}

Vector Vector::DropOthers(std::string_view id) const {
  Vector out;
  for (const auto& c : Counters) {
    if (c.ID == id) out.Counters.push_back(c);
  }
  return out;
}

std::string Vector::MarshalJSON() const {
  // Counters is a public field that can be filled in any order, so a copy is sorted to keep the
  // text independent of it.
  auto sorted = Counters;
  std::stable_sort(sorted.begin(), sorted.end(), idLess);
  JsonWriter w;
  w.BeginArray();
  for (const auto& c : sorted) w.BeginObject().Field("id", c.ID).Key("v").Uint(c.Value).EndObject();
  w.EndArray();
  return w.str();
}

Result<Vector> Vector::FromCounters(std::vector<Counter> counters) {
  std::stable_sort(counters.begin(), counters.end(), idLess);
  // After sorting, equal IDs are neighbours, so comparing each with the one before finds any
  // repeat.
  for (size_t i = 1; i < counters.size(); i++) {
    if (counters[i].ID == counters[i - 1].ID) {
      return Failf("Vector.UnmarshalJSON: duplicate ID {}", quoteID(counters[i].ID));
    }
  }
  return Vector{std::move(counters)};
}

Status Vector::UnmarshalJSON(std::string_view text) {
  JsonParseOptions opts;
  opts.maxBytes = kMaxVectorJSON;
  opts.maxDepth = 4;
  opts.strictDuplicates = true;
  auto fail = [](const Error& e) { return Fail(Error::Wrap(e, "Vector.UnmarshalJSON")); };
  auto j = ParseJson(text, opts);
  if (!j) return fail(j.error());
  if (j->is_null()) {
    Counters.clear();
    return Ok();
  }
  auto arr = AsArray(*j);
  if (!arr) return fail(arr.error());
  std::vector<Counter> out;
  out.reserve((*arr)->size());
  for (const auto& e : **arr) {
    // A null element becomes a counter with an empty ID and value 0, as does an object without
    // either key; two of these in one array fail as a duplicate ID.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return fail(Error::Wrap(ErrJsonType, fmt::format("counter: expected object, got {}",
                                                                          JsonTypeName(e))));
    Counter c;
    auto id = GetOptionalString(e, "id");
    if (!id) return fail(id.error());
    auto v = GetOptionalUint64(e, "v");
    if (!v) return fail(v.error());
    c.ID = id->value_or("");
    c.Value = v->value_or(0);
    out.push_back(std::move(c));
  }
  auto vec = FromCounters(std::move(out));
  if (!vec) return Fail(vec.error());
  // The only change to the vector for array input, made after the last check that can fail.
  Counters = std::move(vec->Counters);
  return Ok();
}

}  // namespace pelorvane::folder
