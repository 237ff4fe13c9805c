// A volunteer relay of the multi-relay path that keeps a copy of every
// block it reads and writes, for tests that look for the file in it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/relay/multi_relay_transfer.h"

namespace pelorvane::testing {

class RecordingRelay : public core::RelayPGProvider {
 public:
  explicit RecordingRelay(std::shared_ptr<core::RelayPGProvider> inner) : inner_(std::move(inner)) {}
  Status UploadChunk(std::string_view g, std::string_view c, int64_t i, ByteView d) override {
    keep(d);
    return inner_->UploadChunk(g, c, i, d);
  }
  Result<core::PGChunk> PollAnyChunk(std::string_view g, std::string_view c) override {
    auto chunk = inner_->PollAnyChunk(g, c);
    if (chunk) keep(chunk->data);
    return chunk;
  }
  Status DeleteChunk(std::string_view g, std::string_view c, int64_t i) override { return inner_->DeleteChunk(g, c, i); }
  Status DeleteFile(std::string_view g, std::string_view c) override { return inner_->DeleteFile(g, c); }
  std::string seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void keep(ByteView d) {
    std::lock_guard lk(mu_);
    seen_.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  std::shared_ptr<core::RelayPGProvider> inner_;
  std::mutex mu_;
  std::string seen_;
};

}  // namespace pelorvane::testing
