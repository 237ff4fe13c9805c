// The receive driver of offline files (deliveries and shared-room files):
// waits while the grant is queued, runs the checkpointed receive with chunks
// read under the grant, renews the grant before it runs out and reports the
// progress to the offline service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "offline/chunk_reader.h"
#include "offline/grant.h"

namespace pelorvane::app {

inline constexpr Duration kOfflineQueuedPoll = std::chrono::seconds(5);
inline constexpr Duration kOfflineRenewBefore = std::chrono::seconds(15);
inline constexpr Duration kOfflineReportEvery = std::chrono::seconds(10);

// Chunks read under one grant (a chunk reader's connection).
class OfflineChunkSource {
 public:
  virtual ~OfflineChunkSource() = default;
  virtual Result<offline::Chunk> ChunkAt(const Context& ctx, int64_t index) = 0;
  virtual void Close() {}
};

struct OfflineReceiveJob {
  std::filesystem::path destDir;
  std::filesystem::path privateDir;
  // POSTs the file's path suffix ("/download", "/download/progress") with an
  // optional body; a "/download" output is a grant with its local deadline set.
  std::function<Status(std::string_view suffix, const nlohmann::json* body, nlohmann::json* out)> request;
  std::function<Result<offline::Grant>()> fetchGrant;
  // Local status and bytes.
  std::function<void(std::string_view status, int64_t bytes)> status;
  bool room = false;
  offline::File file;
  int64_t bytesDone = 0;
  std::string requestID;  // shared-room files only
  offline::ReaderOptions reader;
  std::shared_ptr<Clock> clock;
  // Opens the chunks of a grant (tests replace it); a chunk reader
  // (Reader::Open / OpenRoom) when empty.
  std::function<Result<std::unique_ptr<OfflineChunkSource>>(const Context&, const offline::Grant&)> open;
};

// Runs the receive to its end under ctx, starting from grant.
Status ReceiveOfflineContent(const Context& ctx, const OfflineReceiveJob& job, offline::Grant grant);

}  // namespace pelorvane::app
