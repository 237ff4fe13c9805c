/*
 * Keeps the offers in a map ordered by a growing sequence number, beside indexes from id to that
 * number and from owner and file key to ids. A search by file yields an id, which leads to the
 * number and then to the shared record. Add, Replace and Remove update the indexes from the
 * record's own fields, so the id, owner, name, size and MD5 of a listed record must not be changed
 * through its pointer.
 */
#include "app/signalling/offer_list.h"

#include <fmt/format.h>

namespace pelorvane::app {

// Owner "ab", name "x.txt", size 10 and MD5 "AF" give "2:ab|5:x.txt|10|af".
std::string OfferList::fileKey(const FileOffer& o) {
  std::string md5 = o.FileMD5;
  for (char& c : md5)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Lengths first, so that no two different fields make one key.
  return fmt::format("{}:{}|{}:{}|{}|{}", o.OwnerID.size(), o.OwnerID, o.FileName.size(), o.FileName, o.FileSize, md5);
}

// Only offers with a checksum name a file's content.
void OfferList::indexFile(const FileOffer& o) {
  if (!o.FileMD5.empty()) idsByFile_[fileKey(o)].insert(o.ID);
}

void OfferList::unindexFile(const FileOffer& o) {
  if (o.FileMD5.empty()) return;
  auto it = idsByFile_.find(fileKey(o));
  if (it == idsByFile_.end()) return;
  it->second.erase(o.ID);
  if (it->second.empty()) idsByFile_.erase(it);
}

OfferList::Ptr OfferList::FindSameFile(const FileOffer& like, std::string_view exceptID) const {
  if (like.FileMD5.empty()) return nullptr;
  auto it = idsByFile_.find(fileKey(like));
  if (it == idsByFile_.end()) return nullptr;
  // Ids are unique in the set, so at most one is skipped; the match is the lowest id, not the
  // oldest offer.
  for (const auto& id : it->second)
    if (id != exceptID) return Find(id);
  return nullptr;
}

OfferList::Ptr OfferList::Find(std::string_view id) const {
  auto it = seqByID_.find(id);
  return it == seqByID_.end() ? nullptr : bySeq_.at(it->second);
}

bool OfferList::Add(Ptr offer) {
  if (!offer) return false;
  // The number is used up only at the end, so a refused duplicate leaves no gap.
  auto [it, inserted] = seqByID_.try_emplace(offer->ID, nextSeq_);
  if (!inserted) return false;
  idsByOwner_[offer->OwnerID].insert(offer->ID);
  indexFile(*offer);
  bySeq_.emplace(nextSeq_++, std::move(offer));
  return true;
}

bool OfferList::Replace(Ptr offer) {
  if (!offer) return false;
  auto it = seqByID_.find(offer->ID);
  if (it == seqByID_.end()) return false;
  Ptr& slot = bySeq_.at(it->second);
  if (slot->OwnerID != offer->OwnerID) return false;
  // Old entry out first: when the file key is unchanged, the reverse order would erase the entry
  // just added.
  unindexFile(*slot);
  indexFile(*offer);
  slot = std::move(offer);
  return true;
}

OfferList::Ptr OfferList::Remove(std::string_view id) {
  auto it = seqByID_.find(id);
  if (it == seqByID_.end()) return nullptr;
  // The extracted node keeps the record alive, as its fields are still needed to clean the
  // indexes.
  auto node = bySeq_.extract(it->second);
  seqByID_.erase(it);
  Ptr removed = std::move(node.mapped());
  unindexFile(*removed);
  if (auto c = idsByOwner_.find(removed->OwnerID); c != idsByOwner_.end()) {
    c->second.erase(removed->ID);
    if (c->second.empty()) idsByOwner_.erase(c);
  }
  return removed;
}

// nextSeq_ runs on, so later offers get fresh numbers.
void OfferList::Clear() {
  bySeq_.clear();
  seqByID_.clear();
  idsByOwner_.clear();
  idsByFile_.clear();
}

size_t OfferList::CountOwnedBy(std::string_view owner) const {
  auto it = idsByOwner_.find(owner);
  return it == idsByOwner_.end() ? 0 : it->second.size();
}

std::vector<std::string> OfferList::IDsOwnedBy(std::string_view owner) const {
  auto it = idsByOwner_.find(owner);
  if (it == idsByOwner_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<OfferList::Ptr> OfferList::Snapshot() const {
  std::vector<Ptr> out;
  out.reserve(bySeq_.size());
  for (const auto& [seq, o] : bySeq_) out.push_back(o);
  return out;
}

std::vector<FileOffer> OfferList::Copy() const {
  std::vector<FileOffer> out;
  out.reserve(bySeq_.size());
  for (const auto& [seq, o] : bySeq_) out.push_back(*o);
  return out;
}

// fn must not remove the offer it is given, as that would invalidate the loop's iterator.
void OfferList::ForEach(const std::function<void(const FileOffer&)>& fn) const {
  for (const auto& [seq, o] : bySeq_) fn(*o);
}

}  // namespace pelorvane::app
