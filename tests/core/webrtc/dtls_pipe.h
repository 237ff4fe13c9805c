// An in-memory datagram pipe for the DTLS/SCTP tests: two ends, each with a
// delivery thread, so that a send never re-enters the sender. A filter can
// drop, alter or inject datagrams on their way.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/webrtc/dtls.h"

namespace pelorvane::core::webrtc::testing {

class PipeEnd : public DatagramTransport {
 public:
  // Returns false to drop the datagram; may change it in place.
  using Filter = std::function<bool(std::vector<uint8_t>& datagram)>;

  PipeEnd() : thread_([this] { run(); }) {}
  ~PipeEnd() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  Status SendDatagram(std::span<const uint8_t> datagram) override {
    auto peer = peer_.lock();
    if (!peer) return Fail("pipe closed");
    std::vector<uint8_t> d(datagram.begin(), datagram.end());
    {
      std::lock_guard lk(mu_);
      if (filter_ && !filter_(d)) return Ok();
    }
    peer->push(std::move(d));
    return Ok();
  }
  void SetDatagramReceiver(Receiver receiver) override { receiver_.Set(std::move(receiver)); }

  // Filter for datagrams this end sends.
  void SetFilter(Filter f) {
    std::lock_guard lk(mu_);
    filter_ = std::move(f);
  }
  // Delivers a datagram to this end as if the peer had sent it.
  void Inject(std::vector<uint8_t> d) { push(std::move(d)); }

  static std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Make() {
    auto a = std::make_shared<PipeEnd>();
    auto b = std::make_shared<PipeEnd>();
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
  }

 private:
  void push(std::vector<uint8_t> d) {
    {
      std::lock_guard lk(mu_);
      if (stop_ || q_.size() > 100000) return;
      q_.push_back(std::move(d));
    }
    cv_.notify_one();
  }
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (stop_) return;
      auto d = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      receiver_(std::span<const uint8_t>(d));
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> q_;
  bool stop_ = false;
  Filter filter_;
  std::weak_ptr<PipeEnd> peer_;
  CallbackSlot<std::span<const uint8_t>> receiver_;
  std::thread thread_;
};

}  // namespace pelorvane::core::webrtc::testing
