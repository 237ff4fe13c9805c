/*
 * Turns running per-stage totals into log text. A snapshot copies the atomic counters; the
 * describe functions subtract an earlier snapshot from a later one and divide by the files or
 * served blocks counted in between. The order of the Stage enum ties the name table to the printed
 * ranges, so the two must change together.
 */
#include "folder/sync/stage_times.h"

#include <fmt/format.h>

namespace pelorvane::folder {

namespace {

// Indexed by Stage, in the enum's order; the assert below checks the length only. "rows" stands
// once for the downloading and once for the serving side.
constexpr const char* kNames[] = {"rows",  "request", "wait", "part write", "verify", "install",
                                  "read",  "chunk store write", "rows", "answer"};
static_assert(std::size(kNames) == size_t(Stage::kCount));

std::string split(const StageTimes::Snapshot& now, const StageTimes::Snapshot& since, Stage from, Stage to,
                  int64_t per) {
  std::string out;
  for (size_t s = size_t(from); s <= size_t(to); s++) {
    // 6,000,000 ns over 3 files prints as 2.00 ms. Both callers return early unless per is above
    // zero.
    const double ms = double(now.ns[s] - since.ns[s]) / 1e6 / double(per);
    out += fmt::format("{}{} {:.2f} ms", out.empty() ? "" : ", ", kNames[s], ms);
  }
  return out;
}

}  // namespace

// Each counter is loaded on its own, so a snapshot taken during a transfer may hold a stage's time
// without the file or block it belongs to.
StageTimes::Snapshot StageTimes::snapshot() const {
  Snapshot s;
  for (size_t i = 0; i < s.ns.size(); i++) s.ns[i] = ns_[i].load(std::memory_order_relaxed);
  s.files = files_.load(std::memory_order_relaxed);
  s.blocks = blocks_.load(std::memory_order_relaxed);
  s.served = served_.load(std::memory_order_relaxed);
  return s;
}

std::string StageTimes::describeDownloads(const Snapshot& now, const Snapshot& since) {
  const int64_t files = now.files - since.files;
  if (files <= 0) return {};
  return fmt::format("{} files, {} blocks; per file: {}", files, now.blocks - since.blocks,
                     split(now, since, Stage::Rows, Stage::Install, files));
}

std::string StageTimes::describeServed(const Snapshot& now, const Snapshot& since) {
  const int64_t served = now.served - since.served;
  if (served <= 0) return {};
  return fmt::format("{} blocks; per block: {}", served, split(now, since, Stage::ServeRead, Stage::ServeAnswer, served));
}

}  // namespace pelorvane::folder
