// The version vector of an indexed file and the room's local change counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::folder {

struct Counter {
  std::string ID;      // "id"
  uint64_t Value = 0;  // "v"
  bool operator==(const Counter&) const = default;
};

struct Vector {
  std::vector<Counter> Counters;  // sorted by ID

  // Raises id's value to v (never lowers it); a new id goes in id order.
  Vector setOrInsert(std::string_view id, uint64_t v) const;
  // The array of {"id","v"} sorted by id; "[]" when empty.
  std::string MarshalJSON() const;
  // Fails on a syntax error, a wrong type or a repeated id, and then leaves
  // the vector unchanged. Input above 1 MiB is refused unread.
  Status UnmarshalJSON(std::string_view text);
  bool operator==(const Vector&) const = default;
};

inline constexpr size_t kMaxVectorJSON = 1 << 20;

// One counter per room, shared by the scanner and the engine.
class localCounter {
 public:
  explicit localCounter(uint64_t start = 0) : v_(start) {}
  uint64_t Next() { return v_.fetch_add(1) + 1; }
  uint64_t Load() const { return v_.load(); }

 private:
  std::atomic<uint64_t> v_;
};

}  // namespace pelorvane::folder
