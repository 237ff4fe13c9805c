/*
 * Keeps a bounded list of transfer speeds in a JSON file and averages the recent ones. An append
 * loads the whole file, adds one sample, drops the oldest entries and writes the whole file back,
 * all under one process-wide mutex. Loading, saving and averaging on their own do not take that
 * mutex, so a caller that loads, edits and saves by itself is not protected against a concurrent
 * append. The runtime variants at the end supply the runtime folder's path and, for the average,
 * the current time.
 */
#include "core/netinfo/bandwidth_history.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "core/netinfo/runtime_dir.h"

namespace pelorvane::core {

namespace fs = std::filesystem;

namespace {

// One mutex serves all paths. As a function-local static it is built on first use, whichever
// thread comes first.
std::mutex& historyMu() {
  static std::mutex mu;
  return mu;
}

std::string normalDirection(std::string_view d) {
  std::string out(utf8::TrimSpace(d));
  // tolower is undefined for negative values, which a plain char above 127 can have, hence the
  // cast.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string EncodeBandwidthHistory(const BandwidthHistory& h) {
  JsonWriter w;
  w.BeginObject().Key("samples").BeginArray();
  for (const auto& s : h.Samples) {
    w.BeginObject()
        .Field("direction", s.Direction)
        .Field("mbps", s.Mbps)
        .Field("source", s.Source)
        .Field("at", FormatRFC3339(s.At))
        .EndObject();
  }
  w.EndArray().EndObject();
  return IndentJson(w.str());
}

Result<BandwidthHistory> DecodeBandwidthHistory(std::string_view json) {
  auto doc = ParseJson(json, kMaxBandwidthHistoryBytes);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error::Wrap(ErrJsonType, "bandwidth history is not an object"));
  auto list = GetOptionalArray(*doc, "samples");
  if (!list) return Fail(list.error());
  BandwidthHistory h;
  // An object without "samples" is a valid, empty history and not an error.
  if (!*list) return h;
  for (const auto& item : **list) {
    if (!item.is_object()) return Fail(Error::Wrap(ErrJsonType, "bandwidth sample is not an object"));
    BandwidthSample s;
    auto dir = GetOptionalString(item, "direction");
    auto mbps = GetOptionalDouble(item, "mbps");
    auto src = GetOptionalString(item, "source");
    auto at = GetOptionalString(item, "at");
    // A good field contributes a null pointer, so the loop returns the first error in the order
    // direction, mbps, source, at.
    for (const Error* e : {dir ? nullptr : &dir.error(), mbps ? nullptr : &mbps.error(),
                           src ? nullptr : &src.error(), at ? nullptr : &at.error()})
      if (e) return Fail(*e);
    s.Direction = dir->value_or("");
    s.Mbps = mbps->value_or(0);
    s.Source = src->value_or("");
    // Without "at" the sample keeps the zero time, which sorts as very old and drops out of any
    // average with an ordinary age limit.
    if (*at) {
      auto t = ParseRFC3339(**at);
      if (!t) return Fail(Error::Wrap(ErrJsonType, "sample time is not an RFC 3339 time"));
      s.At = *t;
    }
    h.Samples.push_back(std::move(s));
  }
  return h;
}

Result<BandwidthHistory> LoadBandwidthHistory(const fs::path& path) {
  auto text = ReadFileBounded(path, kMaxBandwidthHistoryBytes);
  if (!text) return Fail(text.error());
  return DecodeBandwidthHistory(*text);
}

Status SaveBandwidthHistory(const fs::path& path, const BandwidthHistory* h) {
  if (!h) return Fail("bandwidth history is nil");
  if (path.has_parent_path()) {
    if (auto st = MkdirAll(path.parent_path(), 0755); !st) return st;
  }
  return WriteRuntimeFile(path, EncodeBandwidthHistory(*h), 0644);
}

Status AppendBandwidthSample(const fs::path& path, std::string_view direction, std::string_view source, WallTime at,
                             double mbps) {
  // Written as a negation so that NaN, which fails every comparison, is ignored as well.
  if (!(mbps > 0)) return Ok();
  std::string dir = normalDirection(direction);
  if (dir != "upload" && dir != "download") return Ok();
  if (at == WallTime{}) at = std::chrono::system_clock::now();
  // Held from the load to the save; otherwise two appends could read the same list and the later
  // save would lose the other's sample.
  std::lock_guard lk(historyMu());
  BandwidthHistory h;
  if (auto loaded = LoadBandwidthHistory(path)) {
    // Only a missing file starts a new list. Going on after a parse or read error would replace
    // the existing history with a single sample.
    h = std::move(*loaded);
  } else if (!errors::Is(loaded.error(), ErrNotExist)) {
    return Fail(loaded.error());
  }
  h.Samples.push_back(BandwidthSample{dir, mbps, std::string(source), at});
  // Samples leave in the order they were appended, whatever their times: 50 stored plus one new
  // makes 51, and the first is erased.
  if (h.Samples.size() > kMaxBandwidthSamples)
    h.Samples.erase(h.Samples.begin(), h.Samples.end() - kMaxBandwidthSamples);
  return SaveBandwidthHistory(path, &h);
}

double RecentAverageBandwidth(const fs::path& path, std::string_view direction, int n, Duration maxAge, WallTime now) {
  const std::string want = normalDirection(direction);
  // A history that can't be loaded gives 0, the same as one without matching samples.
  auto h = LoadBandwidthHistory(path);
  if (!h || h->Samples.empty()) return 0;
  std::vector<BandwidthSample> picked;
  for (const auto& s : h->Samples) {
    if (normalDirection(s.Direction) != want || !(s.Mbps > 0)) continue;
    // A sample exactly maxAge old is still kept.
    if (maxAge > Duration::zero() && s.At + std::chrono::duration_cast<WallTime::duration>(maxAge) < now) continue;
    picked.push_back(s);
  }
  // The file is in append order while the times come from callers, so the newest must be found by
  // sorting. Equal times keep their file order.
  std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) { return a.At > b.At; });
  if (n < 1) n = 5;
  if (picked.size() > size_t(n)) picked.resize(size_t(n));
  if (picked.empty()) return 0;
  double sum = 0;
  for (const auto& s : picked) sum += s.Mbps;
  // Divides by the samples found and not by n: with n = 5 and only 10, 20 and 30 Mbps on file, the
  // result is 60 / 3 = 20.
  return sum / double(picked.size());
}

fs::path GetRuntimeBandwidthHistoryPath() { return GetRuntimeBinDir() / kBandwidthHistoryFile; }

Result<BandwidthHistory> LoadRuntimeBandwidthHistory() { return LoadBandwidthHistory(GetRuntimeBandwidthHistoryPath()); }

Status SaveRuntimeBandwidthHistory(const BandwidthHistory* h) {
  // Checked before the folder is prepared, so a null history has no effect on disk.
  if (!h) return Fail("bandwidth history is nil");
  auto dir = EnsureRuntimeBinDir();
  if (!dir) return Fail(dir.error());
  return SaveBandwidthHistory(*dir / kBandwidthHistoryFile, h);
}

Status AppendRuntimeBandwidthSample(std::string_view direction, std::string_view source, WallTime at, double mbps) {
  return AppendBandwidthSample(GetRuntimeBandwidthHistoryPath(), direction, source, at, mbps);
}

double RecentRuntimeAverageBandwidth(std::string_view direction, int n, Duration maxAge) {
  return RecentAverageBandwidth(GetRuntimeBandwidthHistoryPath(), direction, n, maxAge, std::chrono::system_clock::now());
}

}  // namespace pelorvane::core
