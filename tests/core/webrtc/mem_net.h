// An in-memory datagram network for the ICE and peer connection tests:
// sockets on made-up loopback addresses, a seeded loss rate per sender, a
// switch that silences a sender, and a count of datagrams not yet taken by a
// reader, so that a test on a fake clock can wait for the network to settle
// before it moves time on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "core/webrtc/packet_socket.h"

namespace pelorvane::core::webrtc::testing {

class MemNet : public std::enable_shared_from_this<MemNet> {
 public:
  class Socket : public PacketSocket {
   public:
    Socket(std::weak_ptr<MemNet> net, std::shared_ptr<std::atomic<size_t>> queued, SocketAddress addr, uint32_t seed)
        : net_(std::move(net)), queued_(std::move(queued)), addr_(std::move(addr)), rng_(seed) {}
    SocketAddress LocalAddress() const override { return addr_; }

    Status SendTo(const SocketAddress& to, std::span<const uint8_t> d) override {
      {
        std::lock_guard lk(mu_);
        if (closed_) return Fail(ErrSocketClosed);
        sent_++;
        if (silent_ || std::uniform_int_distribution<int>(0, 9999)(rng_) < lossPerTenThousand_) {
          dropped_++;
          return Ok();
        }
      }
      if (auto net = net_.lock())
        if (auto peer = net->find(to)) peer->push(addr_, d);
      return Ok();
    }

    Result<size_t> RecvFrom(const Context& ctx, std::span<uint8_t> buf, SocketAddress* from) override {
      auto id = ctx.OnDone([this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      });
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !queue_.empty() || ctx.Done(); });
      auto result = [&]() -> Result<size_t> {
        if (closed_) return Fail(ErrSocketClosed);
        if (queue_.empty()) return Fail(ctx.Err());
        auto [src, d] = std::move(queue_.front());
        queue_.pop_front();
        (*queued_)--;
        size_t n = std::min(d.size(), buf.size());
        std::copy_n(d.begin(), n, buf.begin());
        if (from) *from = src;
        return n;
      }();
      lk.unlock();
      ctx.RemoveOnDone(id);
      return result;
    }

    void Close() override {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      *queued_ -= queue_.size();
      queue_.clear();
      cv_.notify_all();
    }

    // Share of this socket's datagrams lost on the way, in 1/10000.
    void SetLoss(int perTenThousand) {
      std::lock_guard lk(mu_);
      lossPerTenThousand_ = perTenThousand;
    }
    // Everything this socket sends is lost while set.
    void SetSilent(bool on) {
      std::lock_guard lk(mu_);
      silent_ = on;
    }
    bool Closed() {
      std::lock_guard lk(mu_);
      return closed_;
    }
    uint64_t Sent() {
      std::lock_guard lk(mu_);
      return sent_;
    }
    uint64_t Dropped() {
      std::lock_guard lk(mu_);
      return dropped_;
    }

   private:
    friend class MemNet;
    void push(const SocketAddress& from, std::span<const uint8_t> d) {
      std::lock_guard lk(mu_);
      if (closed_) return;
      queue_.emplace_back(from, std::vector<uint8_t>(d.begin(), d.end()));
      (*queued_)++;
      cv_.notify_all();
    }

    std::weak_ptr<MemNet> net_;
    std::shared_ptr<std::atomic<size_t>> queued_;
    SocketAddress addr_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<SocketAddress, std::vector<uint8_t>>> queue_;
    bool closed_ = false, silent_ = false;
    int lossPerTenThousand_ = 0;
    uint64_t sent_ = 0, dropped_ = 0;
    std::mt19937 rng_;
  };

  // Hands one socket to an agent; the provider does not close it.
  class Provider : public SocketProvider {
   public:
    explicit Provider(std::shared_ptr<Socket> s) : socket(std::move(s)) {}
    Result<std::vector<std::shared_ptr<PacketSocket>>> Sockets() override {
      return std::vector<std::shared_ptr<PacketSocket>>{socket};
    }
    std::shared_ptr<Socket> socket;
  };

  std::shared_ptr<Socket> Bind(uint32_t seed) {
    std::lock_guard lk(mu_);
    SocketAddress a{*IpAddress::Parse("127.0.0.1"), uint16_t(40000 + socks_.size())};
    auto s = std::make_shared<Socket>(weak_from_this(), queued_, a, seed);
    socks_[a.port] = s;
    return s;
  }

  // Datagrams sent and not yet taken by a reader.
  size_t Queued() const { return queued_->load(); }

 private:
  std::shared_ptr<Socket> find(const SocketAddress& a) {
    std::lock_guard lk(mu_);
    auto it = socks_.find(a.port);
    if (it == socks_.end()) return nullptr;
    auto s = it->second.lock();
    return s && s->addr_ == a ? s : nullptr;
  }

  std::mutex mu_;
  std::map<uint16_t, std::weak_ptr<Socket>> socks_;
  std::shared_ptr<std::atomic<size_t>> queued_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace pelorvane::core::webrtc::testing
