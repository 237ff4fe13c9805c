#include "core/pgrelay/stream_owner.h"

#include <algorithm>

#include "base/crypto.h"
#include "core/pgrelay/pg_manager.h"
#include "core/pgrelay/pg_pool.h"

namespace pelorvane::core {

namespace {

constexpr std::string_view kMarkPrefix = "pelorvane-owner:";

bool startsWith(const Bytes& data, const Bytes& prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

}  // namespace

bool UsableStreamOwnerTask(std::string_view task) {
  if (task.empty() || task.size() > kStreamOwnerMaxTask) return false;
  return std::all_of(task.begin(), task.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

StreamOwner::StreamOwner(std::shared_ptr<PGManager> mgr, std::string group, std::string stream, std::string task)
    : mgr_(std::move(mgr)), group_(std::move(group)), stream_(std::move(stream)) {
  std::string p = std::string(kMarkPrefix) + task + "\n";
  prefix_.assign(p.begin(), p.end());
  // Each side writes marks of its own: the two sides' refreshes never
  // write the same bytes, so a waiter sees every one.
  auto nonce = RandomBytes(8);
  self_ = nonce ? HexEncode(*nonce) : std::to_string(reinterpret_cast<uintptr_t>(this));
}

// The next mark this side writes.
Bytes StreamOwner::markData() {
  Bytes d = prefix_;
  const std::string n = self_ + ":" + std::to_string(++beat_);
  d.insert(d.end(), n.begin(), n.end());
  return d;
}

StreamOwner::Look StreamOwner::seen(Bytes data, const Context& ctx) {
  if (startsWith(data, prefix_)) return {Holder::Mine, false};
  const TimePoint now = ctx.clock()->Now();
  std::lock_guard lk(mu_);
  if (!otherSeen_ || data != other_) {
    other_ = std::move(data);
    otherSince_ = now;
    otherSeen_ = true;
  }
  return {Holder::Other, now - otherSince_ < kStreamOwnerStale};
}

Result<StreamOwner::Look> StreamOwner::Read(const Context& ctx) {
  auto data = mgr_->ReadStreamOwnerContext(ctx, group_, stream_, kStreamOwnerMaxBytes);
  if (!data) {
    // A mark longer than any of ours was written by no side of a transfer:
    // it holds nothing.
    if (errors::Is(data.error(), ErrNoRows) || errors::Is(data.error(), ErrPGChunkTooLarge)) return Look{};
    return Fail(data.error());
  }
  return seen(std::move(*data), ctx);
}

Result<StreamOwner::Look> StreamOwner::TryClaim(const Context& ctx) {
  // A mark that went between the read and the claim is looked at again; the
  // loop ends because each pass either places, replaces or sees a mark.
  for (int pass = 0; pass < 4; ++pass) {
    auto data = mgr_->ReadStreamOwnerContext(ctx, group_, stream_, kStreamOwnerMaxBytes);
    if (!data && errors::Is(data.error(), ErrNoRows)) {
      auto placed = mgr_->ClaimStreamOwnerContext(ctx, group_, stream_, markData());
      if (!placed) return Fail(placed.error());
      if (*placed) return Look{Holder::Mine, false};
      continue;
    }
    if (!data && errors::Is(data.error(), ErrPGChunkTooLarge)) return Look{Holder::Mine, false};  // holds nothing
    if (!data) return Fail(data.error());
    Look look = seen(*data, ctx);
    if (look.holder == Holder::Mine || look.live) return look;
    auto replaced = mgr_->ReplaceStreamOwnerContext(ctx, group_, stream_, *data, markData());
    if (!replaced) return Fail(replaced.error());
    if (*replaced) return Look{Holder::Mine, false};
  }
  return Read(ctx);
}

Status StreamOwner::Beat(const Context& ctx) {
  auto data = mgr_->ReadStreamOwnerContext(ctx, group_, stream_, kStreamOwnerMaxBytes);
  if (!data) return errors::Is(data.error(), ErrNoRows) || errors::Is(data.error(), ErrPGChunkTooLarge)
                        ? Ok()
                        : Fail(data.error());
  if (!startsWith(*data, prefix_)) return Ok();
  // The other side of the task may have refreshed it meanwhile: then it is fresh.
  auto replaced = mgr_->ReplaceStreamOwnerContext(ctx, group_, stream_, *data, markData());
  if (!replaced) return Fail(replaced.error());
  return Ok();
}

Result<bool> StreamOwner::ClearUnlessOther(const Context& ctx) {
  return mgr_->ClearStreamUnlessOwnedContext(ctx, group_, stream_, prefix_);
}

}  // namespace pelorvane::core
