/*
 * Reads, edits and writes the JSON record of installed versions. ReadManifest loads the file and
 * hands its text to ParseManifest, which walks the keys itself so that ASCII case does not matter
 * and unknown keys are skipped. SetCurrent and PruneOldVersions change only the Manifest in
 * memory; the change reaches the disk when WriteManifest stamps it, encodes it and replaces the
 * file. Because unknown keys are not stored, reading a manifest and writing it back drops them.
 */
#include "core/installroot/manifest.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "core/installroot/paths.h"

namespace pelorvane::core::installroot {

namespace fs = std::filesystem;

namespace {

// Only key is folded to lower case, so want must already be lower case or it can never match.
// "Installed_At" matches "installed_at".
bool keyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = want[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

Result<std::string> textField(const nlohmann::json& v, std::string_view key) {
  // A null reads the same as an absent key: both end up as empty text.
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Failf("{}: not a text", key);
  return v.get<std::string>();
}

Result<int64_t> intField(const nlohmann::json& v, std::string_view key) {
  if (v.is_null()) return int64_t{0};
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Failf("{}: out of range", key);
    return static_cast<int64_t>(u);
  }
  // Fractions end here, and so does a whole value written as 3.0, which the parser stores as
  // floating point.
  return Failf("{}: not an integer", key);
}

Result<Version> parseVersion(const nlohmann::json& o) {
  if (!o.is_object()) return Fail("versions: entry is not an object");
  Version v;
  // No key is required: an entry {} is accepted and keeps the defaults of Version.
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string& k = it.key();
    if (keyIs(k, "version")) {
      auto t = textField(*it, "version");
      if (!t) return Fail(t.error());
      v.version = *t;
    } else if (keyIs(k, "path")) {
      auto t = textField(*it, "path");
      if (!t) return Fail(t.error());
      v.path = *t;
    } else if (keyIs(k, "installed_at")) {
      auto n = intField(*it, "installed_at");
      if (!n) return Fail(n.error());
      v.installedAt = *n;
    }
  }
  return v;
}

}  // namespace

// Matches by version name, so installing a known version again refreshes its entry in place
// instead of adding a second one. The entry's own installedAt is ignored in favour of nowUnix.
void Manifest::SetCurrent(const Version& entry, int64_t nowUnix) {
  auto it = std::find_if(versions.begin(), versions.end(), [&](const Version& v) { return v.version == entry.version; });
  if (it == versions.end()) {
    versions.push_back({});
    // push_back may reallocate and invalidate iterators, so the position is taken afresh.
    it = versions.end() - 1;
  }
  it->version = entry.version;
  it->path = entry.path;
  it->installedAt = nowUnix;
  current = entry.version;
}

std::vector<std::string> Manifest::PruneOldVersions(int keepCount) {
  if (keepCount <= 0) keepCount = 2;
  if (versions.size() <= static_cast<size_t>(keepCount)) return {};
  std::vector<Version> sorted = versions;
  // Newest first, on a copy so that the stored order survives. The sort is stable: of two entries
  // with equal times, the one stored earlier counts as newer.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Version& a, const Version& b) { return a.installedAt > b.installedAt; });
  std::set<std::string> survivors;
  // The size check above guarantees more than keepCount entries, so the index stays in range.
  for (int i = 0; i < keepCount; ++i) survivors.insert(sorted[i].version);
  // The current version is kept however old it is. With keepCount 2, times A=10, B=30, C=20, D=5
  // and A current, B and C survive by age and A by this line; only D is dropped.
  survivors.insert(current);
  std::vector<std::string> removed;
  std::vector<Version> kept;
  for (auto& v : versions) {
    // Survival goes by name, so entries that share a surviving name all stay. Nothing is deleted
    // on disk here; the caller gets the names.
    if (survivors.count(v.version)) {
      kept.push_back(std::move(v));
    } else {
      removed.push_back(v.version);
    }
  }
  versions = std::move(kept);
  return removed;
}

std::string ClientEntryPath(std::string_view version) {
  return fmt::format("{}/bin/{}/{}", kHiddenDirName, version, kClientExeName);
}

Result<Manifest> ParseManifest(std::string_view text) {
  JsonParseOptions opts;
  opts.maxBytes = kMaxManifestBytes;
  auto parsed = ParseJson(text, opts);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "parse manifest"));
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return Fail("parse manifest: not a JSON object");
  Manifest m;
  // nlohmann::json iterates its keys in byte order, upper case before lower, so if both "Current"
  // and "current" are present, the lower-case one is read last and wins.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    if (keyIs(k, "current")) {
      auto t = textField(*it, "current");
      if (!t) return Fail(Error::Wrap(t.error(), "parse manifest"));
      m.current = *t;
    } else if (keyIs(k, "versions")) {
      // EncodeManifest can write an empty list as null, so null has to read back as no entries.
      if (it->is_null()) continue;
      if (!it->is_array()) return Fail("parse manifest: versions: not an array");
      for (const auto& e : *it) {
        auto v = parseVersion(e);
        if (!v) return Fail(Error::Wrap(v.error(), "parse manifest"));
        m.versions.push_back(std::move(*v));
      }
    } else if (keyIs(k, "updated_at")) {
      auto n = intField(*it, "updated_at");
      if (!n) return Fail(Error::Wrap(n.error(), "parse manifest"));
      m.updatedAt = *n;
    }
  }
  return m;
}

Result<std::optional<Manifest>> ReadManifest(const fs::path& path) {
  auto text = ReadFileBounded(path, kMaxManifestBytes);
  if (!text) {
    // Only a missing file counts as "no manifest". Other read failures and parse failures stay
    // errors, so a damaged manifest is not taken for a new installation.
    if (errors::Is(text.error(), ErrNotExist)) return std::optional<Manifest>();
    return Fail(text.error());
  }
  auto m = ParseManifest(*text);
  if (!m) return Fail(m.error());
  return std::optional<Manifest>(std::move(*m));
}

std::string EncodeManifest(const Manifest& m, EmptyVersions empty) {
  // The ordered type writes keys in the order they are added; the plain one would sort
  // "updated_at" before "versions".
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["current"] = m.current;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& v : m.versions) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["version"] = v.version;
    e["path"] = v.path;
    if (v.installedAt != 0) e["installed_at"] = v.installedAt;
    list.push_back(std::move(e));
  }
  if (list.empty() && empty == EmptyVersions::Null) {
    doc["versions"] = nullptr;
  } else {
    doc["versions"] = std::move(list);
  }
  if (m.updatedAt != 0) doc["updated_at"] = m.updatedAt;
  // The replace handler writes invalid UTF-8 as U+FFFD; the default handler would throw, for
  // instance on a path with stray bytes.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status WriteManifest(const fs::path& path, Manifest& manifest, int64_t nowUnix) {
  // Stamps the caller's object before anything is written, so updatedAt stays changed even when
  // the write fails.
  manifest.updatedAt = nowUnix;
  std::string bytes = EncodeManifest(manifest);
  if (auto st = MkdirAll(path.parent_path(), 0755); !st) return st;
  // Rewritten whole through "<name>.tmp*" and a rename; the launcher does
  // the same, and the last writer wins. Flushed before and after the rename:
  // an empty manifest after a crash would send the launcher into repair.
  AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.sync = true;
  opts.tempPattern = path.filename().string() + ".tmp*";
  return WriteFileAtomic(path, bytes, opts);
}

}  // namespace pelorvane::core::installroot
