/*
 * Remembers what the engine left at each path, to be compared with the disk later. A map holds the
 * expectations and a list their age, tied by the iterator in each map entry, so both change
 * together under mu_.
 */
#include "folder/store/own_writes.h"

#include <chrono>

#include "base/files.h"

namespace pelorvane::folder {

void OwnWrites::put(const std::string& rel, expected e) {
  std::lock_guard lk(mu_);
  if (auto it = byPath_.find(rel); it != byPath_.end()) {
    order_.erase(it->second.order);
    byPath_.erase(it);
  }
  // An old entry for rel is already gone here, so renewing a path evicts nothing else: with
  // capacity 2 and a, b stored, putting a leaves b, a; then c evicts b.
  while (byPath_.size() >= capacity_) {
    byPath_.erase(order_.front());
    order_.pop_front();
  }
  e.order = order_.insert(order_.end(), rel);
  byPath_.emplace(rel, e);
}

void OwnWrites::ExpectFile(const std::string& rel, int64_t size, int64_t mtimeNs) {
  put(rel, expected{false, size, mtimeNs, {}});
}

void OwnWrites::ExpectGone(const std::string& rel) { put(rel, expected{true, 0, 0, {}}); }

void OwnWrites::Forget(const std::string& rel) {
  std::lock_guard lk(mu_);
  if (auto it = byPath_.find(rel); it != byPath_.end()) {
    order_.erase(it->second.order);
    byPath_.erase(it);
  }
}

bool OwnWrites::Pending(const std::string& rel) {
  std::lock_guard lk(mu_);
  return byPath_.count(rel) > 0;
}

size_t OwnWrites::Size() {
  std::lock_guard lk(mu_);
  return byPath_.size();
}

bool OwnWrites::Matches(const std::string& rel, const Result<FileMetadata>& disk) {
  std::lock_guard lk(mu_);
  auto it = byPath_.find(rel);
  if (it == byPath_.end()) return false;
  const expected& e = it->second;
  bool same;
  if (e.gone) {
    same = !disk && errors::Is(disk.error(), ErrNotExist);
  } else {
    same = disk && !disk->IsDir && !disk->IsSymlnk && isRegularMode(disk->Mode) && disk->Size == e.size &&
           std::chrono::duration_cast<std::chrono::nanoseconds>(disk->ModTime.time_since_epoch()).count() == e.mtimeNs;
  }
  // A match keeps the expectation, so repeated events for one write match too.
  if (!same) {
    order_.erase(it->second.order);
    byPath_.erase(it);
  }
  return same;
}

}  // namespace pelorvane::folder
