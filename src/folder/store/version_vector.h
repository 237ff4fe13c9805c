// The version vector of an indexed file and the room's local change counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::folder {

// Largest counter value taken from a peer: far above what edits reach, so a
// peer cannot move a counter to where it would have nowhere to go.
inline constexpr uint64_t kMaxCounterValue = uint64_t{1} << 53;

// One counter per room, shared by the scanner and the engine; Next never
// hands out a value twice and never wraps (it stays at the top of the range).
class localCounter {
 public:
  explicit localCounter(uint64_t start = 0) : v_(start) {}
  uint64_t Next() {
    uint64_t cur = v_.load();
    while (cur != UINT64_MAX && !v_.compare_exchange_weak(cur, cur + 1)) {
    }
    return cur == UINT64_MAX ? cur : cur + 1;
  }
  uint64_t Peek() const { return v_.load(); }
  // Raises the value to at least v (never lowers it); a value above
  // kMaxCounterValue is not taken.
  void RaiseTo(uint64_t v) {
    if (v > kMaxCounterValue) return;
    uint64_t cur = v_.load();
    while (cur < v && !v_.compare_exchange_weak(cur, v)) {
    }
  }

 private:
  std::atomic<uint64_t> v_;
};

struct Counter {
  std::string ID;      // "id"
  uint64_t Value = 0;  // "v"
  bool operator==(const Counter&) const = default;
};

// A compared with B.
enum class Ordering : int { Equal = 0, Greater = 1, Lesser = 2, ConcurrentGreater = 3, ConcurrentLesser = 4 };

// A value type: operations return the new vector. Counters stay sorted by ID
// in byte order with each ID once; an absent ID counts as 0.
struct Vector {
  std::vector<Counter> Counters;

  // id's counter raised to counter.Next().
  Vector Update(std::string_view id, localCounter& counter) const;
  Vector SetExplicit(std::string_view id, uint64_t v) const;
  // Raises id's value to v (never lowers it); a new id goes in id order.
  Vector setOrInsert(std::string_view id, uint64_t v) const;
  Vector Merge(const Vector& b) const;
  Ordering Compare(const Vector& b) const;
  bool Equal(const Vector& b) const { return Compare(b) == Ordering::Equal; }
  bool LesserEqual(const Vector& b) const;
  bool GreaterEqual(const Vector& b) const;
  bool Concurrent(const Vector& b) const;
  uint64_t CounterValue(std::string_view id) const;
  bool IsEmpty() const { return Counters.empty(); }
  Vector Copy() const { return *this; }
  Vector DropOthers(std::string_view id) const;

  // Compact array of {"id","v"} sorted by id; "[]" when empty.
  std::string MarshalJSON() const;
  // Accepts null, [] and arrays in any order; fails on a syntax error, a
  // wrong type, a value that is not an exact unsigned 64-bit integer, a
  // repeated key or id, and then leaves the vector unchanged. Input above
  // 1 MiB is refused unread.
  Status UnmarshalJSON(std::string_view text);
  // The reader's last step: sorts the counters and refuses a repeated id.
  static Result<Vector> FromCounters(std::vector<Counter> counters);

  bool operator==(const Vector&) const = default;
};

inline constexpr size_t kMaxVectorJSON = 1 << 20;

}  // namespace pelorvane::folder
