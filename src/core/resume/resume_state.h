// Resume checkpoints of transfers: the ResumeState record, its JSON file
// "<task id>.json" in base/.pelorvane/resume, lookups by task id and by
// content key, the unfinished-transfer listing, the clean-up of old files
// and the re-basing of a checkpoint onto another chunk size.
//
// The routes decide what goes into a state; these functions store, find,
// list and delete it. They keep no state of their own. Routes that save on
// their hot path go through ResumeWriter (resume_writer.h).
//
// core/resume: resume checkpoints, their writer and the request window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pelorvane::core {

// A run of chunk indices [first, second).
using ChunkRange = std::pair<int64_t, int64_t>;

// One checkpoint per transfer. Field order is the file's key order.
struct ResumeState {
  std::string task_id;    // names the file; required for saving
  std::string group_key;  // room key of the transfer
  std::string file_name;  // as offered
  int64_t file_size = 0;
  std::string file_md5;   // omitted from the file when empty
  std::string direction;  // "download" or "upload"
  std::string local_path; // source of an upload, destination of a download
  std::string temp_path;  // the temporary file a download writes
  int64_t bytes_done = 0;
  int64_t chunk_idx_done = 0;
  int64_t chunk_size = 0;
  // Completed chunk indices; on disk as "completed_ranges" or "completed_chunks".
  std::vector<int64_t> completed_chunks;
  // Completed chunks as runs [start, end), for routes that keep them so (a
  // ChunkForm::kRanges decode gives them ascending, disjoint, not touching).
  // The completed set is the union of both fields; on disk it is one of
  // the two keys either way.
  std::vector<ChunkRange> completed_ranges;
  std::map<int64_t, int64_t> last_requested;  // chunk -> Unix seconds (omitted when empty)
  std::map<int64_t, int64_t> retry_count;     // chunk -> requests (omitted when empty)
  std::string transport;  // the route that wrote the state
  int64_t updated_at = 0; // Unix seconds of the last save
  std::string content_key;  // BuildContentKey of the transfer (omitted when empty)

  bool operator==(const ResumeState&) const = default;
};

// Bounds of a state file: larger files are refused when saving and skipped
// when reading. Completed chunks held as single indexes are bounded by
// kMaxResumeCompletedChunks as well; runs only by the file's size.
inline constexpr size_t kMaxResumeStateBytes = 16u << 20;
inline constexpr size_t kMaxResumeCompletedChunks = 1u << 24;

// How a decoded state holds its completed chunks.
enum class ChunkForm {
  kIndexes,  // every index in completed_chunks (at most maxChunks)
  kRanges,   // "completed_ranges" merged into completed_ranges, never expanded;
             // a plain "completed_chunks" list in completed_chunks as it is
};

// Task ids that may name a file: letters, digits, "_" and "-", at most this long.
inline constexpr size_t kMaxResumeTaskIDLength = 128;

extern const Error ErrResumeTaskIDRequired;  // "task id required"
extern const Error ErrResumeTaskIDUnsafe;    // "task id cannot name a resume file"
extern const Error ErrResumeStateTooLarge;   // "resume state too large"
extern const Error ErrResumeStateInvalid;    // "invalid resume state"

// The file text: indented by two spaces, completed chunks as ranges when
// twice the range count is below the index count, else as the plain list.
// A state with completed_ranges is written from its runs without listing
// its chunks one by one (its plain list, when chosen, is ascending).
Result<std::string> EncodeResumeState(const ResumeState& state);
// Reads a file's text: a JSON object with the fields above (unknown keys
// ignored, null as absent); "completed_ranges" wins over "completed_chunks"
// when it is not empty. Bounded by kMaxResumeStateBytes and, for indexes,
// by maxChunks.
Result<ResumeState> DecodeResumeState(std::string_view text, size_t maxChunks = kMaxResumeCompletedChunks);
Result<ResumeState> DecodeResumeState(std::string_view text, ChunkForm form,
                                      size_t maxChunks = kMaxResumeCompletedChunks);

// Sorted runs [start, end) of the indices, duplicates merged.
std::vector<std::pair<int64_t, int64_t>> CompressChunksToRanges(const std::vector<int64_t>& chunks);
// The state's whole completed set (both fields) as merged runs; an index
// of completed_chunks that no run can hold (the largest) is left out.
std::vector<ChunkRange> CompletedRuns(const ResumeState& state);
// The number of chunks in the runs, at most UINT64_MAX.
uint64_t RunChunkCount(const std::vector<ChunkRange>& runs);

// Whether a task id may name a resume file (the client's own "task_<digits>" always can).
bool SafeResumeTaskID(std::string_view taskID);

// base/".pelorvane"/"resume"; a blank base is the current folder.
std::filesystem::path ResumeDir(const std::filesystem::path& base);
// <resume dir>/<trimmed task id>.json; a blank id gives "task_<now ns>.json".
// An id that is not a safe name fails with ErrResumeTaskIDUnsafe.
Result<std::filesystem::path> ResumeFilePath(const std::filesystem::path& base, std::string_view taskID);

// Writes the state with updated_at set to now (the caller's copy is not
// changed) through "<file>.tmp" and a rename. Errors: ErrResumeTaskIDRequired
// for a blank id, ErrResumeTaskIDUnsafe, ErrResumeStateTooLarge, or the
// failing file step's error.
Status SaveResumeState(const std::filesystem::path& base, ResumeState state, Clock* clock = nullptr);
Result<ResumeState> LoadResumeState(const std::filesystem::path& base, std::string_view taskID,
                                    ChunkForm form = ChunkForm::kIndexes);
// Removes the task's file; errors are ignored.
void ClearResumeState(const std::filesystem::path& base, std::string_view taskID);

// "%s|%s|%d|%s|%s" of the trimmed texts and the size.
std::string BuildContentKey(std::string_view groupKey, std::string_view fileName, int64_t fileSize,
                            std::string_view fileMD5, std::string_view direction);

// The newest state whose content key is exactly key (none for a blank key
// or a missing folder); an error only when the folder cannot be listed.
// Each lookup decodes the files in the given form.
Result<std::optional<ResumeState>> FindResumeStateByContent(const std::filesystem::path& base, std::string_view key,
                                                            ChunkForm form = ChunkForm::kIndexes);
// Every readable state with the content key, in file name order.
std::vector<ResumeState> ListResumeStatesByContent(const std::filesystem::path& base, std::string_view key,
                                                   ChunkForm form = ChunkForm::kIndexes);
// The states of interrupted transfers no older than maxAge (7 days when
// below 1 ns), newest first, one per content key.
std::vector<ResumeState> ListUnfinishedResumeStates(const std::filesystem::path& base, Duration maxAge,
                                                    Clock* clock = nullptr, ChunkForm form = ChunkForm::kIndexes);
// Removes resume files last modified before now - maxAge (7 days when
// below 1 ns); returns how many were removed.
int CleanupExpiredResumeStates(const std::filesystem::path& base, Duration maxAge, Clock* clock = nullptr);

// The state re-based onto chunkSize: only the contiguous completed prefix
// (bounded by file_size and bytes_done) is kept, in whole new chunks; the
// request maps are dropped. A state holding runs keeps the prefix as one
// run, any other as indexes (at most kMaxResumeCompletedChunks). Unchanged
// when either size is not positive or both are equal; none stays none.
std::optional<ResumeState> NormalizeResumeStateChunkSize(const std::optional<ResumeState>& state, int64_t chunkSize);

}  // namespace pelorvane::core
