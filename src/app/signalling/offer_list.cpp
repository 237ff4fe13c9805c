#include "app/signalling/offer_list.h"

namespace pelorvane::app {

OfferList::Ptr OfferList::Find(std::string_view id) const {
  auto it = seqByID_.find(id);
  return it == seqByID_.end() ? nullptr : bySeq_.at(it->second);
}

bool OfferList::Add(Ptr offer) {
  if (!offer) return false;
  auto [it, inserted] = seqByID_.try_emplace(offer->ID, nextSeq_);
  if (!inserted) return false;
  ++countByOwner_[offer->OwnerID];
  bySeq_.emplace(nextSeq_++, std::move(offer));
  return true;
}

bool OfferList::Replace(Ptr offer) {
  if (!offer) return false;
  auto it = seqByID_.find(offer->ID);
  if (it == seqByID_.end()) return false;
  Ptr& slot = bySeq_.at(it->second);
  if (slot->OwnerID != offer->OwnerID) return false;
  slot = std::move(offer);
  return true;
}

OfferList::Ptr OfferList::Remove(std::string_view id) {
  auto it = seqByID_.find(id);
  if (it == seqByID_.end()) return nullptr;
  auto node = bySeq_.extract(it->second);
  seqByID_.erase(it);
  Ptr removed = std::move(node.mapped());
  if (auto c = countByOwner_.find(removed->OwnerID); c != countByOwner_.end() && --c->second == 0) {
    countByOwner_.erase(c);
  }
  return removed;
}

void OfferList::Clear() {
  bySeq_.clear();
  seqByID_.clear();
  countByOwner_.clear();
}

size_t OfferList::CountOwnedBy(std::string_view owner) const {
  auto it = countByOwner_.find(owner);
  return it == countByOwner_.end() ? 0 : it->second;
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

void OfferList::ForEach(const std::function<void(const FileOffer&)>& fn) const {
  for (const auto& [seq, o] : bySeq_) fn(*o);
}

}  // namespace pelorvane::app
