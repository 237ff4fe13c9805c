// An in-memory datagram pipe for the DTLS/SCTP tests: two ends, each with a
// delivery thread, so that a send never re-enters the sender. A filter can
// drop, alter or inject datagrams on their way.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/webrtc/dtls.h"
#include "core/webrtc/packet_socket.h"

namespace pelorvane::core::webrtc::testing {

class PipeEnd : public DatagramTransport {
 public:
  // Returns false to drop the datagram; may change it in place.
  using Filter = std::function<bool(std::vector<uint8_t>& datagram)>;

  PipeEnd() : st_(std::make_shared<State>()), thread_([st = st_] { run(*st); }) {}
  ~PipeEnd() override {
    {
      std::lock_guard lk(st_->mu);
      st_->stop = true;
    }
    st_->cv.notify_all();
    // The last holder may be a receiver running on the delivery thread itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  Status SendDatagram(std::span<const uint8_t> datagram) override {
    auto peer = peer_.lock();
    if (!peer) return Fail("pipe closed");
    std::vector<uint8_t> d(datagram.begin(), datagram.end());
    {
      std::lock_guard lk(st_->mu);
      if (st_->filter && !st_->filter(d)) return Ok();
    }
    peer->push(std::move(d));
    return Ok();
  }
  void SetDatagramReceiver(Receiver receiver) override { st_->receiver.Set(std::move(receiver)); }

  // Filter for datagrams this end sends.
  void SetFilter(Filter f) {
    std::lock_guard lk(st_->mu);
    st_->filter = std::move(f);
  }
  // Delivers a datagram to this end as if the peer had sent it.
  void Inject(std::vector<uint8_t> d) { push(std::move(d)); }
  // Held, arriving datagrams wait; released, those waiting are delivered
  // together in one send batch, as a socket reader drains a readable socket.
  void Hold(bool held) {
    {
      std::lock_guard lk(st_->mu);
      st_->held = held;
    }
    st_->cv.notify_one();
  }
  size_t Waiting() {
    std::lock_guard lk(st_->mu);
    return st_->q.size();
  }
  // Waiting datagrams of more than bytes.
  size_t WaitingOver(size_t bytes) {
    std::lock_guard lk(st_->mu);
    return size_t(std::count_if(st_->q.begin(), st_->q.end(), [&](const auto& d) { return d.size() > bytes; }));
  }

  static std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Make() {
    auto a = std::make_shared<PipeEnd>();
    auto b = std::make_shared<PipeEnd>();
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> q;
    bool stop = false;
    bool held = false;
    Filter filter;
    CallbackSlot<std::span<const uint8_t>> receiver;
  };

  void push(std::vector<uint8_t> d) {
    {
      std::lock_guard lk(st_->mu);
      if (st_->stop || st_->q.size() > 100000) return;
      st_->q.push_back(std::move(d));
    }
    st_->cv.notify_one();
  }
  static void run(State& st) {
    std::unique_lock lk(st.mu);
    for (;;) {
      st.cv.wait(lk, [&] { return st.stop || (!st.q.empty() && !st.held); });
      if (st.stop) return;
      std::deque<std::vector<uint8_t>> batch;
      batch.swap(st.q);
      lk.unlock();
      {
        SendBatch sends;
        for (auto& d : batch) st.receiver(std::span<const uint8_t>(d));
      }
      lk.lock();
    }
  }

  std::shared_ptr<State> st_;
  std::weak_ptr<PipeEnd> peer_;
  std::thread thread_;
};

}  // namespace pelorvane::core::webrtc::testing
