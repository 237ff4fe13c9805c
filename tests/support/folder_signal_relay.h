// An in-process signalling relay between folder engines: each side is a
// SignalSender whose messages reach the other side's envelope sink. A test
// can drop, hold (delay) and release held messages in reverse order.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "folder/sync/envelope.h"
#include "folder/sync/transport.h"

namespace pelorvane::testing {

// Sinks run outside the mutex, on the thread that sends or releases, so a sink may itself send
// through the relay. The sides keep a plain pointer to the relay, which must outlive their use.
class FolderSignalRelay {
 public:
  // The sender gets Ok for all three verdicts, so it cannot notice a dropped or held message.
  enum class Verdict { Deliver, Drop, Hold };
  using Sink = std::function<void(std::shared_ptr<const folder::MessageEnvelope>)>;
  using Filter = std::function<Verdict(int side, const folder::MessageEnvelope&)>;

  class Side : public folder::SignalSender {
   public:
    Side(FolderSignalRelay* relay, int index) : relay_(relay), index_(index) {}
    Status SendSignal(const common::SignalMessage& msg) override { return relay_->carry(index_, msg); }

   private:
    FolderSignalRelay* relay_;
    int index_;
  };

  FolderSignalRelay() : a_(std::make_shared<Side>(this, 0)), b_(std::make_shared<Side>(this, 1)) {}

  std::shared_ptr<folder::SignalSender> side(int i) { return i == 0 ? a_ : b_; }
  // Where the messages sent by side i arrive.
  void connect(int i, Sink sink) {
    std::lock_guard l(mu_);
    // Sinks are stored by receiver: connect(0, sink) fills slot 1, which deliver reads for
    // messages from side 0.
    sinks_[1 - i] = std::move(sink);
  }
  void disconnect() {
    std::lock_guard l(mu_);
    sinks_[0] = sinks_[1] = nullptr;
  }
  void setFilter(Filter f) {
    std::lock_guard l(mu_);
    filter_ = std::move(f);
  }
  // Delivers the held messages, newest first.
  void releaseHeld() {
    std::vector<std::pair<int, std::shared_ptr<const folder::MessageEnvelope>>> held;
    {
      std::lock_guard l(mu_);
      // Emptying the list under the lock lets messages held during the release wait for the next
      // one. Released messages skip the filter.
      held.swap(held_);
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) deliver(it->first, it->second);
  }
  // Counts dropped and held messages as well as delivered ones.
  size_t sent(int side) const { return sent_[side].load(); }
  size_t sentOfType(int side, const std::string& type) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& [s, t] : log_)
      if (s == side && t == type) n++;
    return n;
  }

 private:
  Status carry(int from, const common::SignalMessage& msg) {
    // Encoding and parsing again gives the receiver an envelope built from the text alone. A
    // failure in either goes back to the sender, and the message is neither counted nor logged.
    auto text = msg.payload.Encode();
    if (!text) return Fail(text.error());
    auto env = folder::ParseSignalFolderSyncText(*text);
    if (!env) return Fail(env.error());
    auto ref = std::make_shared<const folder::MessageEnvelope>(std::move(*env));
    sent_[from].fetch_add(1);
    Verdict v = Verdict::Deliver;
    {
      std::lock_guard l(mu_);
      log_.emplace_back(from, ref->Type);
      // The filter runs under mu_, so it must not send or call a relay method that locks.
      if (filter_) v = filter_(from, *ref);
      if (v == Verdict::Hold) held_.emplace_back(from, ref);
    }
    if (v == Verdict::Deliver) deliver(from, ref);
    return Ok();
  }
  void deliver(int from, std::shared_ptr<const folder::MessageEnvelope> env) {
    Sink s;
    {
      std::lock_guard l(mu_);
      // The copy keeps the sink callable if disconnect clears the slot meanwhile. With no sink
      // connected the message is lost silently.
      s = sinks_[1 - from];
    }
    if (s) s(std::move(env));
  }

  std::shared_ptr<Side> a_, b_;
  std::mutex mu_;
  Sink sinks_[2];
  Filter filter_;
  std::vector<std::pair<int, std::shared_ptr<const folder::MessageEnvelope>>> held_;
  std::vector<std::pair<int, std::string>> log_;
  std::atomic<size_t> sent_[2] = {0, 0};
};

}  // namespace pelorvane::testing
