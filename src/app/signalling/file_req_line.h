// The sender's line of waiting requests (inside the App's request code): each
// waiting request by its place, and the requesters that go behind the others.
#pragma once

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <cstdint>
#include <map>
#include <string>

#include "app/app.h"

namespace pelorvane::app {

// Places of requesters that go behind the others start here, so that every
// other request comes first; among themselves both kinds keep their order.
inline constexpr uint64_t kBehindSeq = uint64_t(1) << 62;
// Requesters whose last upload failed, remembered up to this many (the
// oldest mark goes first).
inline constexpr size_t kMaxFailedRequesters = 1024;

struct App::FileReqLine {
  // Each waiting request by its Seq, with ranks, so that a place is found
  // in O(log n).
  __gnu_pbds::tree<uint64_t, PendingFileReqs::iterator, std::less<uint64_t>, __gnu_pbds::rb_tree_tag,
                   __gnu_pbds::tree_order_statistics_node_update>
      bySeq;
  // Requesters whose last upload ended failed, with the age of the mark.
  std::map<std::string, uint64_t, std::less<>> failed;
  std::map<uint64_t, std::string> failedByAge;
  uint64_t nextAge = 0;

  void markFailed(const std::string& requester) {
    clearFailed(requester);
    const uint64_t age = nextAge++;
    failed.emplace(requester, age);
    failedByAge.emplace(age, requester);
    while (failed.size() > kMaxFailedRequesters) {
      failed.erase(failedByAge.begin()->second);
      failedByAge.erase(failedByAge.begin());
    }
  }
  void clearFailed(std::string_view requester) {
    auto it = failed.find(requester);
    if (it == failed.end()) return;
    failedByAge.erase(it->second);
    failed.erase(it);
  }
};

}  // namespace pelorvane::app
