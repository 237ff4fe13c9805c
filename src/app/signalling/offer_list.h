// The room's file offers, own and remote, in the order they were first
// added: looked up, added, replaced and removed by id in O(log n), with the
// ids of each owner for the limits on remote offers and for an owner's list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/signalling/room_records.h"

namespace pelorvane::app {

class OfferList {
 public:
  using Ptr = std::shared_ptr<FileOffer>;

  // nullptr when no offer has the id.
  Ptr Find(std::string_view id) const;
  // Appends; false (nothing changes) when the id is taken.
  bool Add(Ptr offer);
  // Puts a new record for an offer already listed in its place; false when
  // its id is not listed or the owner differs.
  bool Replace(Ptr offer);
  // The removed offer, or nullptr.
  Ptr Remove(std::string_view id);
  void Clear();

  size_t Size() const { return bySeq_.size(); }
  bool Empty() const { return bySeq_.empty(); }
  size_t CountOwnedBy(std::string_view owner) const;
  // The ids of an owner's offers, in id order.
  std::vector<std::string> IDsOwnedBy(std::string_view owner) const;
  // An offer of the owner for the same file (name, size and a non-empty MD5
  // in any case) under another id than exceptID, or nullptr.
  Ptr FindSameFile(const FileOffer& like, std::string_view exceptID) const;

  // In list order.
  std::vector<Ptr> Snapshot() const;
  std::vector<FileOffer> Copy() const;
  void ForEach(const std::function<void(const FileOffer&)>& fn) const;

 private:
  std::map<uint64_t, Ptr> bySeq_;
  std::map<std::string, uint64_t, std::less<>> seqByID_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> idsByOwner_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> idsByFile_;  // by fileKey
  uint64_t nextSeq_ = 0;

  static std::string fileKey(const FileOffer& o);
  void indexFile(const FileOffer& o);
  void unindexFile(const FileOffer& o);
};

}  // namespace pelorvane::app
