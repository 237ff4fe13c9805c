// The sender's line of waiting requests (inside the App's request code): each
// waiting request by its place, and the requesters that go behind the others.
#pragma once

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "app/app.h"

namespace pelorvane::app {

// Ends an upload whose receiver showed no sign of life while others wait;
// that requester then waits behind the others.
extern const Error ErrReceiverNoProgress;

// Places in the line: every arrival takes the next slot, kSlotBits apart,
// so that a proven requester fits in between; requesters that go behind
// the others take places from kBehindSeq on. Among themselves every kind
// keeps its order.
inline constexpr int kSlotBits = 20;
inline constexpr uint64_t kBehindSeq = uint64_t(1) << 62;
// Fresh requesters (no attempt yet) served at most before a proven one.
inline constexpr size_t kFreshBeforeProven = 1;
// Requesters remembered with a mark, up to this many of each mark (the
// oldest mark goes first).
inline constexpr size_t kMaxFailedRequesters = 1024;

// Requesters with a mark, bounded, the oldest mark dropped first.
class RequesterMarks {
 public:
  void mark(const std::string& requester) {
    clear(requester);
    const uint64_t age = nextAge_++;
    marks_.emplace(requester, age);
    byAge_.emplace(age, requester);
    while (marks_.size() > kMaxFailedRequesters) {
      marks_.erase(byAge_.begin()->second);
      byAge_.erase(byAge_.begin());
    }
  }
  void clear(std::string_view requester) {
    auto it = marks_.find(requester);
    if (it == marks_.end()) return;
    byAge_.erase(it->second);
    marks_.erase(it);
  }
  bool has(std::string_view requester) const { return marks_.find(requester) != marks_.end(); }
  size_t size() const { return marks_.size(); }

 private:
  std::map<std::string, uint64_t, std::less<>> marks_;
  std::map<uint64_t, std::string> byAge_;
  uint64_t nextAge_ = 0;
};

// Where a requester goes: ahead the proven ones (their last upload moved
// bytes), then the fresh ones (no upload yet) in arrival order, at most
// kFreshBeforeProven of them before a proven one; behind all of them the
// ones whose last upload failed without moving bytes, or that never told
// the room how they are reached.
enum class RequesterKind { Proven = 0, Fresh = 1, Behind = 2 };

struct App::FileReqLine {
  // Each waiting request by its Seq, with ranks, so that a place is found
  // in O(log n).
  __gnu_pbds::tree<uint64_t, PendingFileReqs::iterator, std::less<uint64_t>, __gnu_pbds::rb_tree_tag,
                   __gnu_pbds::tree_order_statistics_node_update>
      bySeq;
  // The places of the waiting fresh and proven requesters.
  std::set<uint64_t> fresh, proven;
  RequesterMarks failed;     // the last upload failed and moved nothing
  RequesterMarks succeeded;  // the last upload moved bytes

  void markFailed(const std::string& requester) {
    succeeded.clear(requester);
    failed.mark(requester);
  }
  void markProven(const std::string& requester) {
    failed.clear(requester);
    succeeded.mark(requester);
  }
  RequesterKind kindOf(std::string_view requester, bool advertised) const {
    if (failed.has(requester) || !advertised) return RequesterKind::Behind;
    return succeeded.has(requester) ? RequesterKind::Proven : RequesterKind::Fresh;
  }
  // The place of a new arrival of that kind; arrival is its slot number.
  uint64_t placeFor(RequesterKind kind, uint64_t arrival) const {
    const uint64_t slot = arrival << kSlotBits;
    if (kind == RequesterKind::Behind) return kBehindSeq + slot;
    if (kind == RequesterKind::Fresh || fresh.size() <= kFreshBeforeProven) return slot;
    // Right after the last fresh one it may follow, and after the proven
    // ones already waiting.
    uint64_t after = *std::next(fresh.begin(), kFreshBeforeProven - 1);
    if (!proven.empty()) after = std::max(after, *proven.rbegin());
    return after + 1;
  }
  RequesterKind kindAt(uint64_t seq) const {
    if (seq >= kBehindSeq) return RequesterKind::Behind;
    return proven.count(seq) ? RequesterKind::Proven : RequesterKind::Fresh;
  }
  void add(uint64_t seq, PendingFileReqs::iterator it, RequesterKind kind) {
    bySeq.insert({seq, it});
    if (kind == RequesterKind::Proven) proven.insert(seq);
    if (kind == RequesterKind::Fresh) fresh.insert(seq);
  }
  void remove(uint64_t seq) {
    bySeq.erase(seq);
    fresh.erase(seq);
    proven.erase(seq);
  }
  void clear() {
    bySeq.clear();
    fresh.clear();
    proven.clear();
  }
};

}  // namespace pelorvane::app
