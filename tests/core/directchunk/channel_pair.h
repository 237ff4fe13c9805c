// Two ends of an in-process message channel for the chunk transfer: each
// message goes to the other end's delivery thread, counts as buffered on
// the sending end until delivered, and is held while that end has no
// handler. A filter may drop or change messages on their way; the link can
// be cut and the task's end simulated.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/directchunk/chunk_channel.h"

namespace pelorvane::testing {

class ChannelPair {
 public:
  class End;
  // What happens to one message from `from`: nullopt drops it, else the
  // messages to deliver in its place (usually the message itself).
  using Filter = std::function<std::optional<std::vector<std::string>>(const End& from, const std::string& msg)>;

  class End : public core::directchunk::Channel {
   public:
    End(ChannelPair& pair, int side) : pair_(pair), side_(side) {}
    ~End() override { stop(); }

    Status Send(std::span<const uint8_t> message) override {
      std::string msg(reinterpret_cast<const char*>(message.data()), message.size());
      {
        std::lock_guard lk(pair_.mu_);
        sent_.push_back(msg);
      }
      if (auto st = CheckLink(); !st) return st;
      std::vector<std::string> out{msg};
      if (pair_.filter_) {
        auto f = pair_.filter_(*this, msg);
        if (!f) return Ok();
        out = std::move(*f);
      }
      for (auto& m : out) peer().enqueue(std::move(m), *this);
      return Ok();
    }
    size_t BufferedAmount() override {
      std::lock_guard lk(mu_);
      return buffered_;
    }
    void SetOnBufferedAmountLow(size_t bytes, std::function<void()> fn) override {
      std::lock_guard lk(mu_);
      low_ = bytes;
      onLow_ = std::move(fn);
    }
    void SetOnMessage(MessageHandler h) override {
      std::lock_guard lk(inMu_);
      handler_ = std::move(h);
      inCv_.notify_all();
    }
    Status CheckLink() override {
      std::lock_guard lk(pair_.mu_);
      if (pair_.endErr_) return Fail(pair_.endErr_);
      if (!pair_.up_) return Fail(core::directchunk::ErrConnectionLost);
      return Ok();
    }
    // Everything this end handed to Send, in order.
    std::vector<std::string> Sent() const {
      std::lock_guard lk(pair_.mu_);
      return sent_;
    }
    // Messages this end's handler was given.
    size_t Delivered() const {
      std::lock_guard lk(inMu_);
      return delivered_;
    }
    int side() const { return side_; }

   private:
    friend class ChannelPair;
    End& peer() { return side_ == 0 ? *pair_.b_ : *pair_.a_; }

    void enqueue(std::string msg, End& from) {
      {
        std::lock_guard lk(from.mu_);
        from.buffered_ += msg.size();
      }
      std::lock_guard lk(inMu_);
      inbox_.push_back({std::move(msg), &from});
      inCv_.notify_all();
    }
    void start() {
      thread_ = std::thread([this] { deliver(); });
    }
    void stop() {
      {
        std::lock_guard lk(inMu_);
        stopping_ = true;
        inCv_.notify_all();
      }
      if (thread_.joinable()) thread_.join();
    }
    void deliver() {
      for (;;) {
        std::pair<std::string, End*> item;
        MessageHandler h;
        {
          std::unique_lock lk(inMu_);
          inCv_.wait(lk, [&] { return stopping_ || (!inbox_.empty() && handler_); });
          if (stopping_) return;
          item = std::move(inbox_.front());
          inbox_.pop_front();
          h = handler_;
        }
        h(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(item.first.data()), item.first.size()));
        {
          std::lock_guard lk(inMu_);
          ++delivered_;
        }
        item.second->taken(item.first.size());
      }
    }
    void taken(size_t n) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        const bool wasAbove = buffered_ > low_;
        buffered_ -= n;
        if (wasAbove && buffered_ <= low_) fn = onLow_;
      }
      if (fn) fn();
    }

    ChannelPair& pair_;
    const int side_;
    std::vector<std::string> sent_;  // under pair_.mu_
    mutable std::mutex mu_;
    size_t buffered_ = 0;
    size_t low_ = 0;
    std::function<void()> onLow_;
    mutable std::mutex inMu_;
    std::condition_variable inCv_;
    std::deque<std::pair<std::string, End*>> inbox_;
    MessageHandler handler_;
    size_t delivered_ = 0;
    bool stopping_ = false;
    std::thread thread_;
  };

  ChannelPair() : a_(std::make_shared<End>(*this, 0)), b_(std::make_shared<End>(*this, 1)) {
    a_->start();
    b_->start();
  }
  ~ChannelPair() {
    a_->stop();
    b_->stop();
  }

  std::shared_ptr<End> a() { return a_; }
  std::shared_ptr<End> b() { return b_; }
  void SetFilter(Filter f) {
    std::lock_guard lk(mu_);
    filter_ = std::move(f);
  }
  void Cut() {
    std::lock_guard lk(mu_);
    up_ = false;
  }
  // Every later link check fails with err (the task's or the App's end).
  void EndTask(Error err) {
    std::lock_guard lk(mu_);
    endErr_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  bool up_ = true;
  Error endErr_;
  Filter filter_;  // set before traffic starts
  std::shared_ptr<End> a_;
  std::shared_ptr<End> b_;
};

}  // namespace pelorvane::testing
