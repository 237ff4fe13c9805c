// A part store in memory between the sender and the receiver of one stage
// in one process: a put waits while `capacity` parts are held, a get waits
// until its part is there, an ack drops the part and complete ends the
// sender's wait. Every operation, and whatever a test notes beside them,
// goes into one log in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "online/part_store.h"

namespace pelorvane::testing {

// n bytes that depend only on seed.
inline std::string PatternBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = char(gen() & 0xff);
  return out;
}

// A fixed X25519 private key: the bytes first, first + 1, ... first + 31.
inline SecretBytes FixedPartKey(uint8_t first) {
  SecretBytes k(32);
  for (size_t i = 0; i < 32; i++) k.data()[i] = uint8_t(first + i);
  return k;
}

class MemoryPartStore : public online::OnlinePartStore {
 public:
  explicit MemoryPartStore(size_t capacity = 2) : capacity_(capacity) {}

  // Runs on the getting side before the part is handed out (a test may change it).
  std::function<void(int64_t index, Bytes& sealed)> onGet;
  // Runs on the putting side after the part is stored.
  std::function<void(int64_t index)> afterPut;
  // A get of this index or above waits until its context ends.
  int64_t holdFrom = -1;

  Status ack(const Context&, int64_t index) override {
    std::lock_guard lk(mu_);
    log_.push_back(fmt::format("ack {}", index));
    parts_.erase(index);
    cv_.notify_all();
    return Ok();
  }
  Status complete(const Context&) override {
    std::lock_guard lk(mu_);
    log_.push_back("complete");
    completed_ = true;
    cv_.notify_all();
    return Ok();
  }
  Result<Bytes> get(const Context& ctx, int64_t index, int64_t plainLength, const Progress& progress) override {
    Bytes out;
    {
      std::unique_lock lk(mu_);
      const bool held = holdFrom >= 0 && index >= holdFrom;
      if (!waitLocked(lk, ctx, [&] { return !held && parts_.count(index) > 0; })) return Fail(ctx.Err());
      out = parts_[index];
      log_.push_back(fmt::format("get {}", index));
    }
    if (onGet) onGet(index, out);
    if (progress) progress(plainLength);
    return out;
  }
  Status put(const Context& ctx, int64_t index, ByteView sealed, const Progress& progress) override {
    {
      std::unique_lock lk(mu_);
      if (!waitLocked(lk, ctx, [&] { return parts_.size() < capacity_; })) return Fail(ctx.Err());
      parts_[index] = Bytes(sealed.data(), sealed.data() + sealed.size());
      putSizes_.push_back(sealed.size());
      log_.push_back(fmt::format("put {}", index));
      cv_.notify_all();
    }
    if (progress) progress(static_cast<int64_t>(sealed.size()) - 28);
    if (afterPut) afterPut(index);
    return Ok();
  }
  Status waitDelivered(const Context& ctx) override {
    std::unique_lock lk(mu_);
    if (!waitLocked(lk, ctx, [&] { return completed_; })) return Fail(ctx.Err());
    log_.push_back("delivered");
    return Ok();
  }

  void note(std::string line) {
    std::lock_guard lk(mu_);
    log_.push_back(std::move(line));
  }
  std::vector<std::string> log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  std::vector<size_t> putSizes() {
    std::lock_guard lk(mu_);
    return putSizes_;
  }
  // The log entries that start with prefix.
  std::vector<std::string> entries(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& l : log())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  template <class Pred>
  bool waitLocked(std::unique_lock<std::mutex>& lk, const Context& ctx, Pred ready) {
    while (!ready()) {
      if (ctx.Done()) return false;
      cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
    return true;
  }

  size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, Bytes> parts_;
  std::vector<size_t> putSizes_;
  std::vector<std::string> log_;
  bool completed_ = false;
};

}  // namespace pelorvane::testing
