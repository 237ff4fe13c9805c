// Two SCTP associations joined by a simulated link with its own time: each
// packet arrives after a delay, unless the link's filter drops, holds back
// or repeats it. Time jumps to the next arrival or deadline, so a minute of
// retransmission time-outs runs in milliseconds and every run is the same.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/webrtc/sctp_association.h"

namespace pelorvane::core::webrtc::testing {

using namespace std::chrono_literals;

struct Recorder : sctp::AssociationHandler {
  struct Message {
    uint16_t sid;
    uint32_t ppid;
    std::vector<uint8_t> data;
  };
  int connected = 0;
  std::optional<bool> ended;  // lost?
  std::vector<Message> messages;
  std::vector<uint16_t> tooLarge, resets;
  std::vector<size_t> messagesAtReset;  // messages delivered when each reset came
  std::map<uint16_t, size_t> buffered;
  size_t consumedLater = 0;  // bytes of messages the test has not consumed yet
  size_t consumedMessages = 0;  // and how many messages they were
  bool holdConsumption = false;

  void OnConnected() override { ++connected; }
  void OnEnded(bool lost) override { ended = lost; }
  void OnMessage(uint16_t sid, uint32_t ppid, std::vector<uint8_t>&& data) override {
    consumedLater += data.size();
    ++consumedMessages;
    messages.push_back({sid, ppid, std::move(data)});
  }
  void OnMessageTooLarge(uint16_t sid) override { tooLarge.push_back(sid); }
  void OnIncomingStreamReset(uint16_t sid) override {
    resets.push_back(sid);
    messagesAtReset.push_back(messages.size());
  }
  void OnBufferedAmountDecrease(uint16_t sid, size_t left) override { buffered[sid] = left; }
};

class SimLink {
 public:
  // Decides the fate of a packet from side `from` (0 or 1): how many copies
  // arrive (0: lost) and an extra delay for reordering.
  struct Fate {
    int copies = 1;
    Duration extraDelay{};
  };
  using Filter = std::function<Fate(int from, std::span<const uint8_t> packet)>;

  explicit SimLink(sctp::AssociationOptions a = {}, sctp::AssociationOptions b = {}, Duration delay = 5ms)
      : delay_(delay) {
    side_[0].assoc = std::make_unique<sctp::Association>(a, side_[0].rec, side_[0].out);
    side_[1].assoc = std::make_unique<sctp::Association>(b, side_[1].rec, side_[1].out);
  }

  sctp::Association& A() { return *side_[0].assoc; }
  sctp::Association& B() { return *side_[1].assoc; }
  sctp::Association& assoc(int i) { return *side_[i].assoc; }
  Recorder& recA() { return side_[0].rec; }
  Recorder& recB() { return side_[1].rec; }
  Recorder& rec(int i) { return side_[i].rec; }
  TimePoint now() const { return now_; }
  void SetFilter(Filter f) { filter_ = std::move(f); }
  // Packets each side put on the link.
  size_t Sent(int i) const { return side_[i].sent; }
  // Raw packets as they left side i, when recording.
  std::vector<std::vector<uint8_t>>& Captured(int i) { return side_[i].captured; }
  void Capture(bool on) { capture_ = on; }

  void ConnectBoth() {
    A().Connect(now_);
    B().Connect(now_);
    collect();
  }
  // Delivers a packet to side i as if it came over the link.
  void Inject(int i, std::span<const uint8_t> packet) {
    side_[i].assoc->Input(packet, now_);
    side_[i].assoc->Flush(now_);
    collect();
  }
  // Flushes both sides (after Send calls) and puts their packets on the link.
  void Flush() {
    for (auto& s : side_) s.assoc->Flush(now_);
    collect();
  }

  // Runs until pred holds or `limit` of simulated time has passed; false then.
  bool RunUntil(const std::function<bool()>& pred, Duration limit = 120s) {
    TimePoint end = now_ + limit;
    while (!pred()) {
      std::optional<TimePoint> next;
      if (!inFlight_.empty()) next = inFlight_.begin()->first.first;
      for (auto& s : side_) {
        auto d = s.assoc->NextDeadline();
        if (d && (!next || *d < *next)) next = d;
      }
      if (!next || *next > end) return false;
      if (*next > now_) now_ = *next;
      // Everything arriving now reaches its side as one batch.
      bool got[2] = {false, false};
      while (!inFlight_.empty() && inFlight_.begin()->first.first <= now_) {
        auto node = inFlight_.extract(inFlight_.begin());
        int to = node.mapped().first;
        side_[to].assoc->Input(node.mapped().second, now_);
        got[to] = true;
      }
      for (int i = 0; i < 2; ++i) {
        side_[i].assoc->HandleTimeout(now_);
        if (got[i]) side_[i].assoc->Flush(now_);
        if (side_[i].rec.holdConsumption == false && side_[i].rec.consumedLater > 0) {
          side_[i].assoc->Consumed(side_[i].rec.consumedLater, side_[i].rec.consumedMessages);
          side_[i].rec.consumedLater = 0;
          side_[i].rec.consumedMessages = 0;
          side_[i].assoc->Flush(now_);
        }
      }
      collect();
    }
    return true;
  }
  // Lets time pass with the link running.
  void Run(Duration d) {
    TimePoint end = now_ + d;
    RunUntil([&] { return now_ >= end; }, d);
    now_ = std::max(now_, end);
  }
  // Messages each side consumes, as a handler that finished with them.
  void Consume(int i) {
    side_[i].assoc->Consumed(side_[i].rec.consumedLater, side_[i].rec.consumedMessages);
    side_[i].rec.consumedLater = 0;
    side_[i].rec.consumedMessages = 0;
    side_[i].assoc->Flush(now_);
    collect();
  }

 private:
  struct Side {
    sctp::Outbox out;
    Recorder rec;
    std::unique_ptr<sctp::Association> assoc;
    size_t sent = 0;
    std::vector<std::vector<uint8_t>> captured;
  };

  void collect() {
    for (int i = 0; i < 2; ++i) {
      auto& s = side_[i];
      size_t off = 0;
      for (uint32_t n : s.out.lens) {
        std::span<const uint8_t> p(s.out.bytes.data() + off, n);
        off += n;
        ++s.sent;
        if (capture_) s.captured.emplace_back(p.begin(), p.end());
        Fate f = filter_ ? filter_(i, p) : Fate{};
        for (int c = 0; c < f.copies; ++c)
          inFlight_.emplace(std::make_pair(now_ + delay_ + f.extraDelay, seq_++),
                            std::make_pair(1 - i, std::vector<uint8_t>(p.begin(), p.end())));
      }
      s.out.clear();
    }
  }

  Side side_[2];
  Duration delay_;
  TimePoint now_{std::chrono::seconds(1000)};
  Filter filter_;
  bool capture_ = false;
  uint64_t seq_ = 0;
  std::map<std::pair<TimePoint, uint64_t>, std::pair<int, std::vector<uint8_t>>> inFlight_;
};

// A link that loses, reorders and repeats a share of the packets, the same way for the same seed.
inline SimLink::Filter LossyFilter(uint32_t seed, int lossPct, int reorderPct, int dupPct) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [=](int, std::span<const uint8_t>) {
    int roll = static_cast<int>((*rng)() % 100);
    SimLink::Fate f;
    if (roll < lossPct) f.copies = 0;
    else if (roll < lossPct + reorderPct) f.extraDelay = 3ms;
    else if (roll < lossPct + reorderPct + dupPct) f.copies = 2;
    return f;
  };
}

// A message whose bytes tell its index and size apart.
inline std::vector<uint8_t> Pattern(size_t index, size_t size) {
  std::vector<uint8_t> m(size);
  for (size_t k = 0; k < size; ++k) m[k] = static_cast<uint8_t>(index * 131 + k * 7 + k / 251);
  return m;
}

}  // namespace pelorvane::core::webrtc::testing
