/*
 * Turns a transfer's checkpoint into JSON text and back, and keeps one such file per task in a
 * folder under the base path. Saving stamps the time, encodes, writes a side file and renames it
 * to the final name; loading reads a bounded text and decodes it. The lookups by content key and
 * the unfinished listing decode the files listResumeFiles names and pass over those that fail, so
 * one damaged file does not hide the rest. Completed chunks come as single indexes or as half-open
 * runs, and mergeRuns produces the sorted, disjoint runs that counting, encoding and re-basing
 * rely on.
 */
#include "core/resume/resume_state.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"

namespace pelorvane::core {

namespace fs = std::filesystem;
using json = nlohmann::json;

const Error ErrResumeTaskIDRequired = Error::New("task id required");
const Error ErrResumeTaskIDUnsafe = Error::New("task id cannot name a resume file");
const Error ErrResumeStateTooLarge = Error::New("resume state too large");
const Error ErrResumeStateInvalid = Error::New("invalid resume state");

namespace {

constexpr Duration kDefaultMaxAge = std::chrono::hours(24 * 7);
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// A null clock selects one real clock shared by the process. The static pointer keeps it alive, so
// the returned reference stays valid; a clock passed in is only borrowed.
Clock& clockOr(Clock* clock) {
  static const std::shared_ptr<Clock> real = Clock::Real();
  return clock ? *clock : *real;
}

Error invalid(std::string detail) { return Error::Wrap(ErrResumeStateInvalid, std::move(detail)); }

// ---- encoding ----

void writeChunkMap(JsonWriter& w, std::string_view key, const std::map<int64_t, int64_t>& m) {
  if (m.empty()) return;
  // Object keys in byte order of their decimal text, as generic maps are written.
  std::vector<std::pair<std::string, int64_t>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) entries.emplace_back(std::to_string(k), v);
  // The map iterates in numeric order, which differs from text order: 2 comes before 10, but "10"
  // sorts before "2".
  std::sort(entries.begin(), entries.end());
  w.Key(key).BeginObject();
  for (const auto& [k, v] : entries) w.Key(k).Int(v);
  w.EndObject();
}

// ---- decoding ----

Status readString(const json& obj, std::string_view key, std::string& out) {
  auto v = GetOptionalString(obj, key);
  if (!v) return Fail(v.error());
  // An absent key leaves out untouched, so the field keeps the default it has in ResumeState.
  if (*v) out = std::move(**v);
  return Ok();
}

Status readInt(const json& obj, std::string_view key, int64_t& out) {
  auto v = GetOptionalInt64(obj, key);
  if (!v) return Fail(v.error());
  if (*v) out = **v;
  return Ok();
}

// A signed decimal key as the maps write them.
std::optional<int64_t> parseChunkKey(std::string_view s) {
  // std::from_chars accepts a leading minus but not a plus, so one plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12x" stops at the x and is refused, and a number beyond
  // int64 is refused through ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Status readChunkMap(const json& obj, std::string_view key, std::map<int64_t, int64_t>& out) {
  auto m = GetOptionalObject(obj, key);
  if (!m) return Fail(m.error());
  if (!*m) return Ok();
  for (const auto& [k, v] : (*m)->items()) {
    auto idx = parseChunkKey(k);
    if (!idx) return Fail(invalid(fmt::format("field \"{}\": chunk key \"{}\" is not an integer", key, k)));
    auto n = AsInt64(v);
    if (!n) return Fail(Error::Wrap(n.error(), fmt::format("field \"{}\"", key)));
    // Keys that spell the same number, such as "7" and "07", fall on one entry, and the one
    // visited last wins.
    out[*idx] = *n;
  }
  return Ok();
}

// The ranges [start, end] of "completed_ranges" as the file lists them.
Result<std::vector<ChunkRange>> readRangeList(const json& arr) {
  std::vector<ChunkRange> ranges;
  ranges.reserve(arr.size());
  for (const json& r : arr) {
    if (!r.is_array() || r.size() != 2) return Fail(invalid("\"completed_ranges\": each range is [start, end]"));
    auto a = AsInt64(r[0]);
    auto b = AsInt64(r[1]);
    if (!a || !b) return Fail(invalid("\"completed_ranges\": range bounds must be integers"));
    ranges.emplace_back(*a, *b);
  }
  return ranges;
}

// Expands the ranges into single indexes in the order the file lists them. Overlaps are not merged
// here: [0,3] and [2,4] give 0, 1, 2, 2, 3.
Status readRanges(const json& arr, size_t maxChunks, std::vector<int64_t>& out) {
  auto ranges = readRangeList(arr);
  if (!ranges) return Fail(ranges.error());
  // Count first so that a damaged file cannot make us allocate without bound.
  uint64_t total = 0;
  for (auto [a, b] : *ranges) {
    if (a >= b) continue;  // an empty or reversed range adds nothing
    total += static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    if (total > maxChunks) return Fail(Error::Wrap(ErrResumeStateTooLarge, "too many completed chunks"));
  }
  out.clear();
  out.reserve(total);
  for (auto [a, b] : *ranges) {
    for (int64_t i = a; i < b; ++i) out.push_back(i);
  }
  return Ok();
}

// Sorts and merges runs in place, dropping empty ones.
void mergeRuns(std::vector<ChunkRange>& runs) {
  // Empty runs go first, because the loop below would otherwise copy one such as [5,5) into the
  // result as a run of its own.
  std::erase_if(runs, [](const ChunkRange& r) { return r.first >= r.second; });
  if (!std::is_sorted(runs.begin(), runs.end())) std::sort(runs.begin(), runs.end());
  size_t n = 0;
  for (const ChunkRange& r : runs) {
    // Touching runs join as well, since the end is exclusive: [0,3) and [3,5) become [0,5), while
    // [0,3) and [4,5) stay apart. Comparing with the last output run alone is enough because the
    // input is sorted by start.
    if (n > 0 && r.first <= runs[n - 1].second) {
      // The larger end is kept because a run may lie inside the previous one: [0,10) followed by
      // [2,4) must still end at 10.
      runs[n - 1].second = std::max(runs[n - 1].second, r.second);
    } else {
      // n never passes the position being read, so compacting within the same vector overwrites no
      // run that is still to be visited.
      runs[n++] = r;
    }
  }
  runs.resize(n);
}

// The ranges as runs, merged, never expanded: the text's bound is theirs.
Status readRuns(const json& arr, std::vector<ChunkRange>& out) {
  auto ranges = readRangeList(arr);
  if (!ranges) return Fail(ranges.error());
  out = std::move(*ranges);
  mergeRuns(out);
  return Ok();
}

// Keeps the list's order and duplicates as they are; CompressChunksToRanges sorts and collapses
// them when runs are needed. The size is checked before anything is reserved.
Status readChunkList(const json& arr, size_t maxChunks, std::vector<int64_t>& out) {
  if (arr.size() > maxChunks) return Fail(Error::Wrap(ErrResumeStateTooLarge, "too many completed chunks"));
  out.clear();
  out.reserve(arr.size());
  for (const json& v : arr) {
    auto n = AsInt64(v);
    if (!n) return Fail(Error::Wrap(n.error(), "field \"completed_chunks\""));
    out.push_back(*n);
  }
  return Ok();
}

// ---- the resume folder ----

bool endsWithJson(std::string_view name) {
  constexpr std::string_view ext = ".json";
  if (name.size() < ext.size()) return false;
  std::string_view tail = name.substr(name.size() - ext.size());
  // Only ASCII A to Z is folded, so the result does not depend on the locale.
  return std::equal(tail.begin(), tail.end(), ext.begin(),
                    [](char a, char b) { return char(a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// Names of the resume files in dir (entries that are not folders and end in
// ".json" in any case), ascending.
Result<std::vector<std::string>> listResumeFiles(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(PathError("open", dir, ec.value()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(PathError("readdir", dir, ec.value()));
    std::string name = it->path().filename().string();
    // This also leaves out a side file of SaveResumeState, whose name ends in ".json.tmp".
    if (!endsWithJson(name)) continue;
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder is still listed. An entry whose
    // status cannot be read is kept too, and is left for the caller to deal with.
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    names.push_back(std::move(name));
  }
  // Directory iteration has no defined order; sorting makes the listings repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// A decoded state with its file's modification time and name.
struct StateFile {
  ResumeState state;
  int64_t mtimeNs = 0;  // 0 when the entry could not be examined
  std::string name;
};

Result<StateFile> readStateFile(const fs::path& dir, const std::string& name, ChunkForm form) {
  const fs::path path = dir / name;
  auto text = ReadFileBounded(path, kMaxResumeStateBytes);
  if (!text) return Fail(text.error());
  auto st = DecodeResumeState(*text, form);
  if (!st) return Fail(st.error());
  StateFile f{std::move(*st), 0, name};
  // A failed Lstat does not reject the state. Its time stays 0, so it loses to any dated file with
  // the same updated_at.
  if (auto fi = Lstat(path); fi) f.mtimeNs = fi->mtimeNs;
  return f;
}

// Whether a is newer than b: larger updated_at, later modification, smaller
// task id, smaller file name.
bool newer(const StateFile& a, const StateFile& b) {
  if (a.state.updated_at != b.state.updated_at) return a.state.updated_at > b.state.updated_at;
  // updated_at counts whole seconds, so two saves within one second tie there and the file's
  // nanosecond time decides.
  if (a.mtimeNs != b.mtimeNs) return a.mtimeNs > b.mtimeNs;
  if (a.state.task_id != b.state.task_id) return a.state.task_id < b.state.task_id;
  // Names within one folder differ, so this last step leaves no ties between two files and the
  // sorted order is fully determined.
  return a.name < b.name;
}

WallTime cutoffFor(Duration maxAge, Clock* clock) {
  // Zero and negative ages select the default, so passing 0 does not make every older state count
  // as expired.
  if (maxAge < Duration(1)) maxAge = kDefaultMaxAge;
  return clockOr(clock).WallNow() - std::chrono::duration_cast<WallTime::duration>(maxAge);
}

// Rounds down to whole seconds, the unit of updated_at, also for times before the epoch, where a
// plain cast would round up.
int64_t unixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t unixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- the record ----

std::vector<std::pair<int64_t, int64_t>> CompressChunksToRanges(const std::vector<int64_t>& chunks) {
  // Works on a sorted copy and extends the current run while values repeat or follow on. For
  // example, {4, 1, 2, 2} gives [1,3) and [4,5).
  std::vector<std::pair<int64_t, int64_t>> out;
  if (chunks.empty()) return out;
  std::vector<int64_t> sorted = chunks;
  std::sort(sorted.begin(), sorted.end());
  int64_t start = sorted[0], last = sorted[0];
  for (size_t i = 1; i < sorted.size(); ++i) {
    const int64_t v = sorted[i];
    // The first test absorbs duplicates. The bound check keeps last + 1 from overflowing when last
    // is already the largest int64.
    if (v == last || (last < kInt64Max && v == last + 1)) {
      last = v;
      continue;
    }
    // last + 1 cannot overflow here, because a larger value v exists.
    out.emplace_back(start, last + 1);
    start = last = v;
  }
  // A run ending at the largest index cannot say its end (the encoder
  // writes such a list plainly).
  out.emplace_back(start, last < kInt64Max ? last + 1 : last);
  return out;
}

// Turns the single indexes into runs, appends them to the stored runs and merges the lot. With
// completed_ranges {[0,3)} and completed_chunks {3, 4, 9} the result is [0,5) and [9,10).
std::vector<ChunkRange> CompletedRuns(const ResumeState& s) {
  std::vector<ChunkRange> runs = s.completed_ranges;
  if (!s.completed_chunks.empty()) {
    std::vector<ChunkRange> listed = CompressChunksToRanges(s.completed_chunks);
    runs.insert(runs.end(), listed.begin(), listed.end());
  }
  mergeRuns(runs);
  return runs;
}

// Adds up the run lengths without merging, so overlapping runs would be counted twice; pass merged
// runs for a true chunk count.
uint64_t RunChunkCount(const std::vector<ChunkRange>& runs) {
  uint64_t n = 0;
  for (const auto& [a, b] : runs) {
    if (a >= b) continue;
    // Subtracting as unsigned gives the exact length even when the bounds are so far apart that b
    // - a would overflow int64.
    const uint64_t len = static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    // Compares against the room left before adding, so the sum stops at the maximum instead of
    // wrapping to a small number.
    n = len > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : n + len;
  }
  return n;
}

namespace {

void writeRangesKey(JsonWriter& w, const std::vector<ChunkRange>& ranges) {
  w.Key("completed_ranges").BeginArray();
  for (auto [a, b] : ranges) w.BeginArray().Int(a).Int(b).EndArray();
  w.EndArray();
}

// The completed set from its runs: the ranges when twice their number is
// below the chunk count, else the plain list (then at most twice as long
// as the runs).
void writeRuns(JsonWriter& w, const std::vector<ChunkRange>& runs) {
  if (runs.empty()) return;
  // A single run [0,3) gives 2 < 3 and is written as a range; [0,2) gives 2 < 2, which is false,
  // and is written as the list 0, 1.
  if (uint64_t(runs.size()) * 2 < RunChunkCount(runs)) {
    writeRangesKey(w, runs);
    return;
  }
  w.Key("completed_chunks").BeginArray();
  for (auto [a, b] : runs)
    for (int64_t c = a; c < b; ++c) w.Int(c);
  w.EndArray();
}

}  // namespace

Result<std::string> EncodeResumeState(const ResumeState& s) {
  // The count limit concerns only states without runs. A state with runs is written from them, and
  // its size is caught by the byte limit at the end.
  if (s.completed_ranges.empty() && s.completed_chunks.size() > kMaxResumeCompletedChunks) {
    return Fail(Error::Wrap(ErrResumeStateTooLarge, "too many completed chunks"));
  }
  JsonWriter w;
  w.BeginObject();
  w.Field("task_id", s.task_id).Field("group_key", s.group_key).Field("file_name", s.file_name);
  w.Key("file_size").Int(s.file_size);
  if (!s.file_md5.empty()) w.Field("file_md5", s.file_md5);
  w.Field("direction", s.direction).Field("local_path", s.local_path).Field("temp_path", s.temp_path);
  w.Key("bytes_done").Int(s.bytes_done).Key("chunk_idx_done").Int(s.chunk_idx_done);
  w.Key("chunk_size").Int(s.chunk_size);
  writeChunkMap(w, "last_requested", s.last_requested);
  writeChunkMap(w, "retry_count", s.retry_count);
  w.Field("transport", s.transport).Key("updated_at").Int(s.updated_at);
  if (!s.content_key.empty()) w.Field("content_key", s.content_key);
  if (!s.completed_ranges.empty()) {
    // Both fields are merged into one set here, so the file carries a single key and no chunks are
    // lost when the decoder picks one.
    writeRuns(w, CompletedRuns(s));
  } else if (!s.completed_chunks.empty()) {
    auto ranges = CompressChunksToRanges(s.completed_chunks);
    // Ranges have an exclusive end, and the largest int64 has no successor to serve as one. A list
    // holding that index is therefore written plainly.
    const bool representable =
        *std::max_element(s.completed_chunks.begin(), s.completed_chunks.end()) != kInt64Max;
    // {0, 1, 2, 3, 7} makes two ranges, and 4 < 5 selects them; {1, 2} makes one, and 2 < 2 keeps
    // the list. Duplicates count towards the list's size but vanish in the ranges.
    if (representable && ranges.size() * 2 < s.completed_chunks.size()) {
      writeRangesKey(w, ranges);
    } else {
      w.Key("completed_chunks").BeginArray();
      // The plain form keeps the caller's order and duplicates, unlike the list written from runs.
      for (int64_t c : s.completed_chunks) w.Int(c);
      w.EndArray();
    }
  }
  w.EndObject();
  auto compact = w.Finish();
  if (!compact) return Fail(compact.error());
  std::string text = IndentJson(*compact, "", "  ");
  // The indented text is measured, since that is what goes to disk and what the readers hold to
  // the same limit.
  if (text.size() > kMaxResumeStateBytes) {
    return Fail(Error::Wrap(ErrResumeStateTooLarge, fmt::format("{} bytes, limit {}", text.size(),
                                                                kMaxResumeStateBytes)));
  }
  return text;
}

Result<ResumeState> DecodeResumeState(std::string_view text, size_t maxChunks) {
  return DecodeResumeState(text, ChunkForm::kIndexes, maxChunks);
}

Result<ResumeState> DecodeResumeState(std::string_view text, ChunkForm form, size_t maxChunks) {
  JsonParseOptions po;
  po.maxBytes = kMaxResumeStateBytes;
  po.maxDepth = 8;
  auto doc = ParseJson(text, po);
  if (!doc) return Fail(Error::Wrap(doc.error(), "decode resume state"));
  const json& o = *doc;
  if (!o.is_object()) return Fail(invalid(fmt::format("expected an object, got {}", JsonTypeName(o))));
  ResumeState s;
  // These tables point into s, so it must stay in place until the loops below have filled it. A
  // new text or integer field needs an entry here as well as a line in EncodeResumeState.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"task_id", &s.task_id},       {"group_key", &s.group_key},   {"file_name", &s.file_name},
      {"file_md5", &s.file_md5},     {"direction", &s.direction},   {"local_path", &s.local_path},
      {"temp_path", &s.temp_path},   {"transport", &s.transport},   {"content_key", &s.content_key},
  };
  const std::pair<std::string_view, int64_t*> ints[] = {
      {"file_size", &s.file_size},   {"bytes_done", &s.bytes_done}, {"chunk_idx_done", &s.chunk_idx_done},
      {"chunk_size", &s.chunk_size}, {"updated_at", &s.updated_at},
  };
  // Starts as success. Once a read fails, the later ones are skipped, so the first error is the
  // one reported.
  Status st;
  for (const auto& [key, out] : texts) {
    if (st) st = readString(o, key, *out);
  }
  for (const auto& [key, out] : ints) {
    if (st) st = readInt(o, key, *out);
  }
  if (st) st = readChunkMap(o, "last_requested", s.last_requested);
  if (st) st = readChunkMap(o, "retry_count", s.retry_count);
  if (!st) return Fail(Error::Wrap(st.error(), "decode resume state"));
  // Both keys are fetched before one is chosen, so an error in either fails the decode even if the
  // other would have been used.
  auto ranges = GetOptionalArray(o, "completed_ranges");
  auto chunks = GetOptionalArray(o, "completed_chunks");
  if (!ranges) return Fail(Error::Wrap(ranges.error(), "decode resume state"));
  if (!chunks) return Fail(Error::Wrap(chunks.error(), "decode resume state"));
  if (*ranges && !(*ranges)->empty()) {
    st = form == ChunkForm::kRanges ? readRuns(**ranges, s.completed_ranges)
                                    : readRanges(**ranges, maxChunks, s.completed_chunks);
  } else if (*chunks) {
    // Reached when the ranges are absent or empty. The list stays as single indexes even for
    // kRanges, so maxChunks applies in both forms.
    st = readChunkList(**chunks, maxChunks, s.completed_chunks);
  }
  if (!st) return Fail(Error::Wrap(st.error(), "decode resume state"));
  return s;
}

// ---- files ----

bool SafeResumeTaskID(std::string_view id) {
  if (id.empty() || id.size() > kMaxResumeTaskIDLength) return false;
  // With neither dots nor path separators allowed, an id remains a single name inside the resume
  // folder. The explicit ranges keep the test independent of the locale.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

fs::path ResumeDir(const fs::path& base) {
  std::string_view b = utf8::TrimSpace(base.native());
  // Trimming only decides whether the base is blank; a base that has text is used with its spaces
  // intact.
  fs::path root = b.empty() ? fs::path(".") : base;
  return root / ".pelorvane" / "resume";
}

Result<fs::path> ResumeFilePath(const fs::path& base, std::string_view taskID) {
  std::string id(utf8::TrimSpace(taskID));
  if (id.empty()) id = "task_" + std::to_string(unixNanos(clockOr(nullptr).WallNow()));
  if (!SafeResumeTaskID(id)) return Fail(ErrResumeTaskIDUnsafe);
  return ResumeDir(base) / (id + ".json");
}

Status SaveResumeState(const fs::path& base, ResumeState state, Clock* clock) {
  // Has to come before ResumeFilePath, which would invent a time-based name for a blank id instead
  // of failing.
  if (utf8::TrimSpace(state.task_id).empty()) return Fail(ErrResumeTaskIDRequired);
  // Only the file name uses the trimmed id; the JSON stores task_id as the caller gave it.
  auto path = ResumeFilePath(base, state.task_id);
  if (!path) return Fail(path.error());
  state.updated_at = clockOr(clock).UnixSeconds();
  if (Status st = MkdirAll(ResumeDir(base), 0755); !st) return st;
  // Encoding comes before any file is written, so a state that is too large leaves the previous
  // checkpoint as it was.
  auto text = EncodeResumeState(state);
  if (!text) return Fail(text.error());
  fs::path tmp = *path;
  tmp += ".tmp";
  // The final name is touched only by the rename, so a failed write here leaves the old checkpoint
  // in place. The side name is fixed per task, so saves of one task must run one after another.
  if (Status st = WriteFileReplacing(tmp, *text, 0644); !st) return st;
  return Rename(tmp, *path);
}

// A task without a file comes back as the read error, whereas FindResumeStateByContent reports
// absence as an empty optional.
Result<ResumeState> LoadResumeState(const fs::path& base, std::string_view taskID, ChunkForm form) {
  auto path = ResumeFilePath(base, taskID);
  if (!path) return Fail(path.error());
  auto text = ReadFileBounded(*path, kMaxResumeStateBytes);
  if (!text) return Fail(text.error());
  return DecodeResumeState(*text, form);
}

void ClearResumeState(const fs::path& base, std::string_view taskID) {
  auto path = ResumeFilePath(base, taskID);
  if (path) (void)RemoveFile(*path);
}

// The texts are trimmed, and an empty one keeps its place: " room ", "a.txt", 10, "" and "upload"
// give "room|a.txt|10||upload".
std::string BuildContentKey(std::string_view groupKey, std::string_view fileName, int64_t fileSize,
                            std::string_view fileMD5, std::string_view direction) {
  return fmt::format("{}|{}|{}|{}|{}", utf8::TrimSpace(groupKey), utf8::TrimSpace(fileName), fileSize,
                     utf8::TrimSpace(fileMD5), utf8::TrimSpace(direction));
}

// ---- lookups and listings ----

Result<std::optional<ResumeState>> FindResumeStateByContent(const fs::path& base, std::string_view key,
                                                            ChunkForm form) {
  // States saved without a content key hold an empty one, so an empty search key would match all
  // of them.
  if (utf8::TrimSpace(key).empty()) return std::optional<ResumeState>();
  const fs::path dir = ResumeDir(base);
  auto names = listResumeFiles(dir);
  if (!names) {
    // A missing folder just means nothing has been saved yet, so it counts as no match rather than
    // as a failure.
    if (errors::Is(names.error(), ErrNotExist)) return std::optional<ResumeState>();
    return Fail(names.error());
  }
  std::optional<StateFile> best;
  for (const std::string& name : *names) {
    auto f = readStateFile(dir, name, form);
    // Files that cannot be read or decoded are passed over. The key is compared exactly as given,
    // without trimming.
    if (!f || f->state.content_key != key) continue;
    if (!best || newer(*f, *best)) best = std::move(*f);
  }
  if (!best) return std::optional<ResumeState>();
  return std::optional<ResumeState>(std::move(best->state));
}

std::vector<ResumeState> ListResumeStatesByContent(const fs::path& base, std::string_view key, ChunkForm form) {
  std::vector<ResumeState> out;
  if (utf8::TrimSpace(key).empty()) return out;
  const fs::path dir = ResumeDir(base);
  auto names = listResumeFiles(dir);
  // This listing has no way to report an error, so a folder that cannot be read looks the same as
  // one without matches.
  if (!names) return out;
  for (const std::string& name : *names) {
    auto f = readStateFile(dir, name, form);
    if (f && f->state.content_key == key) out.push_back(std::move(f->state));
  }
  return out;
}

std::vector<ResumeState> ListUnfinishedResumeStates(const fs::path& base, Duration maxAge, Clock* clock,
                                                    ChunkForm form) {
  std::vector<ResumeState> out;
  const fs::path dir = ResumeDir(base);
  auto names = listResumeFiles(dir);
  if (!names) return out;
  const int64_t cutoff = unixSeconds(cutoffFor(maxAge, clock));
  std::vector<StateFile> live;
  for (const std::string& name : *names) {
    auto f = readStateFile(dir, name, form);
    if (!f) continue;
    ResumeState& s = f->state;
    // Only transfers with some progress qualify, and a state claiming more bytes than the file has
    // is dropped.
    if (s.file_size < 1 || s.bytes_done < 1 || s.bytes_done > s.file_size) continue;
    if (s.bytes_done == s.file_size) {
      // Reached the end but not finished off: only a download whose
      // temporary file still holds data can go on.
      if (s.direction != "download") continue;
      auto tmp = Lstat(s.temp_path);
      if (!tmp || tmp->kind != FileKind::Regular || tmp->size == 0) continue;
      if (tmp->size < static_cast<uint64_t>(s.bytes_done)) {
        int64_t have = static_cast<int64_t>(tmp->size);
        // Cuts back to a whole chunk. With a chunk size of 300, a temporary file of 700 bytes
        // gives 600; one of 200 bytes gives 0, and the state is skipped below.
        if (s.chunk_size > 0) have -= have % s.chunk_size;
        if (have == 0) continue;
        // Changes only the returned copy. The file on disk and the state's completed chunks stay
        // as they were.
        s.bytes_done = have;
      }
    }
    // A state with no positive updated_at has no known age, so it is not dropped here; it sorts
    // after the dated ones.
    if (s.updated_at > 0 && s.updated_at < cutoff) continue;
    live.push_back(std::move(*f));
  }
  // Sorting has to precede the loop below, which keeps the first state it meets for each content
  // key and so keeps the newest.
  std::sort(live.begin(), live.end(), newer);
  std::set<std::string, std::less<>> seen;
  for (StateFile& f : live) {
    // States without a content key cannot be matched with one another, so all of them are kept.
    if (!f.state.content_key.empty() && !seen.insert(f.state.content_key).second) continue;
    out.push_back(std::move(f.state));
  }
  return out;
}

int CleanupExpiredResumeStates(const fs::path& base, Duration maxAge, Clock* clock) {
  const fs::path dir = ResumeDir(base);
  auto names = listResumeFiles(dir);
  if (!names) return 0;
  // Age is judged by the file's modification time, not by updated_at. Nothing is decoded, so files
  // that no longer parse expire too.
  const int64_t cutoff = unixNanos(cutoffFor(maxAge, clock));
  int removed = 0;
  for (const std::string& name : *names) {
    auto fi = Lstat(dir / name);
    if (!fi || fi->kind == FileKind::Missing || fi->mtimeNs >= cutoff) continue;
    // Counts only removals that succeeded; a failed one does not stop the loop.
    if (RemoveFile(dir / name)) removed++;
  }
  return removed;
}

// ---- re-basing ----

std::optional<ResumeState> NormalizeResumeStateChunkSize(const std::optional<ResumeState>& state, int64_t chunkSize) {
  if (!state) return std::nullopt;
  const int64_t old = state->chunk_size;
  if (old <= 0 || chunkSize <= 0 || old == chunkSize) return state;
  ResumeState s = *state;
  // Noted now, because completed_ranges is cleared before the result is built.
  const bool asRuns = !s.completed_ranges.empty();

  // The contiguous completed prefix from chunk 0, in old chunks, then in
  // bytes (never beyond the chunk that reaches file_size).
  int64_t contiguous = 0;
  // The runs are ascending and disjoint, so at most one covers chunk 0 and the search can stop at
  // the first that starts later. Completed chunks {0, 1, 2, 5} give a prefix of 3.
  for (const auto& [a, b] : CompletedRuns(s)) {
    if (a <= 0 && b > 0) contiguous = b;
    if (a > 0) break;
  }
  // Rounds up without an addition that could overflow: 1000 bytes in chunks of 300 need 3 + 1 = 4.
  const int64_t needed = s.file_size > 0 ? s.file_size / old + (s.file_size % old != 0) : 0;
  const int64_t oldChunks = std::min(contiguous, needed);
  // Checks before multiplying, so a huge product becomes the maximum instead of overflowing; the
  // minimum below then brings it down to the real sizes.
  const int64_t prefix = oldChunks > kInt64Max / old ? kInt64Max : oldChunks * old;

  int64_t kept = std::max<int64_t>(0, std::min({s.bytes_done, s.file_size, prefix}));
  // Only whole new chunks count. With old size 300, chunks 0 to 2 done, 900 bytes done and a file
  // of 1000, kept is 900; a new size of 256 gives n = 3 and kept = 768. A short last chunk is
  // dropped too, so even a complete transfer may have its tail sent again.
  int64_t n = kept / chunkSize;
  // Never more single indexes than a state may hold; the rest is simply sent again.
  if (!asRuns) n = std::min<int64_t>(n, static_cast<int64_t>(kMaxResumeCompletedChunks));
  kept = n * chunkSize;
  s.bytes_done = kept;
  s.chunk_size = chunkSize;
  // Since the kept chunks are 0 to n - 1, n is both their count and the first index after them.
  s.chunk_idx_done = n;
  s.completed_chunks.clear();
  s.completed_ranges.clear();
  if (asRuns) {
    if (n > 0) s.completed_ranges.emplace_back(0, n);
  } else {
    s.completed_chunks.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) s.completed_chunks.push_back(i);
  }
  // Both maps are keyed by old chunk indexes, which stand for other byte ranges under the new
  // size.
  s.last_requested.clear();
  s.retry_count.clear();
  return s;
}

}  // namespace pelorvane::core
