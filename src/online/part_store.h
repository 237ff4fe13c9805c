// Where the sealed parts of one part-store stage meet: the sender puts them,
// the receiver gets, acknowledges and completes, and the sender waits for the
// receiver's completion. Indices count from 0 within one stage; progress is
// told in plain (payload) bytes.
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane::online {

class OnlinePartStore {
 public:
  using Progress = std::function<void(int64_t plainBytes)>;

  virtual ~OnlinePartStore() = default;

  // The part with this index is durably written; the store may drop it.
  virtual Status ack(const Context& ctx, int64_t index) = 0;
  // The receiver declares the attempt finished.
  virtual Status complete(const Context& ctx) = 0;
  // Waits until part index is available; the result is exactly
  // plainLength + 28 bytes, else ErrDownloadLengthMismatch.
  virtual Result<Bytes> get(const Context& ctx, int64_t index, int64_t plainLength, const Progress& progress) = 0;
  // Stores the part, waiting while the store is not ready for it.
  virtual Status put(const Context& ctx, int64_t index, ByteView sealed, const Progress& progress) = 0;
  // The sender waits until the receiver has completed the attempt.
  virtual Status waitDelivered(const Context& ctx) = 0;
};

}  // namespace pelorvane::online
