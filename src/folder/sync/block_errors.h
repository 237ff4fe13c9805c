// Waiters for the error answers of block requests: a download registers
// before it sends a request; a peer's error answer reaches that waiter only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/error.h"
#include "folder/sync/peer_payloads.h"

namespace pelorvane::folder {

extern const Error ErrContentNotReady;     // "同步传输尚未准备完成，请稍后重试"
extern const Error ErrContentUnavailable;  // "同步传输暂不可用，请稍后重试"
extern const Error errSourceUnavailable;   // "source could not provide the file"

// 32 hexadecimal characters (16 bytes).
bool validBlockRequestID(std::string_view id);
// The error a waiter gets for a peer's error code.
Error blockErrorFor(std::string_view code);

class BlockErrorWaiters {
 public:
  using Queue = std::shared_ptr<Chan<Error>>;
  // A registered waiter: its one-slot error queue and a one-slot wake-up
  // that a success answer fills (the block is then in the relay).
  struct Watch {
    Queue errors;
    std::shared_ptr<Chan<int>> ready;
  };
  // The waiter's one-slot queue and the function that unregisters it.
  std::pair<Queue, std::function<void()>> watchBlockError(const std::string& peer, const RequestPayload& req);
  std::pair<Watch, std::function<void()>> watchBlock(const std::string& peer, const RequestPayload& req);
  // Hands the answer's error to its waiter, if any, or wakes it on a
  // success answer; never waits.
  void deliverBlockError(const std::string& roomID, const std::string& peer, const ResponsePayload& resp);
  size_t waiting();

 private:
  std::mutex responseMu_;
  std::map<std::string, Watch> blockErrors_;
};

}  // namespace pelorvane::folder
