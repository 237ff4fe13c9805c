/*
 * Reads, checks, moves and writes the small JSON record that carries an upgrade across restarts.
 * Text from disk goes through ParseState, which ends in ValidateState, and SaveState validates
 * again before encoding, so a record that breaks a rule is neither returned from a load nor
 * written. EnsureStateFileAtPath sits on top of both and turns a missing or damaged file into a
 * fresh idle record. Transition changes a record in memory, so a caller must save it afterwards
 * for the move to survive a restart.
 */
#include "core/updater/upgrade_state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/files.h"
#include "base/json.h"
#include "base/time_format.h"
#include "core/installroot/paths.h"
#include "core/updater/ascii_text.h"
#include "core/updater/update_manifest.h"
#include "core/updater/upgrade_paths.h"

namespace fs = std::filesystem;

namespace pelorvane::core::updater {

namespace {

const std::array<std::string_view, 7> kStates = {kStateIdle,    kStateChecking, kStateDownloading, kStateStaged,
                                                 kStateApplying, kStateRollback, kStateFailed};

bool knownState(std::string_view s) { return std::find(kStates.begin(), kStates.end(), s) != kStates.end(); }

// Both ends of the range count: 0 and 100 pass, 100.5 does not. Infinity fails the upper bound,
// and NaN would fail the comparisons even without its own test.
bool progressValid(double p) { return !std::isnan(p) && p >= 0 && p <= 100; }

// Upper-case digits are refused, so a digest has one spelling and two digests can be compared as
// plain strings.
bool lowerHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Error invalidProgress(double p) { return Error::Format("invalid progress: {}", p); }

// A JSON string field; null leaves the value as it was.
Status readString(const nlohmann::json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(Error::Format("{}: expected string", key));
  out = v.get<std::string>();
  return Ok();
}

}  // namespace

// Progress, target, error and digest keep the struct's defaults. The version is not checked here;
// one that breaks the rules is refused when the record is saved.
UpgradeRuntimeState DefaultState(std::string_view currentVersion, Clock& clock) {
  UpgradeRuntimeState s;
  s.CurrentVersion = std::string(currentVersion);
  s.State = std::string(kStateIdle);
  s.UpdatedAt = clock.WallNow();
  return s;
}

// An empty target, current version or digest passes, since a record may have none yet. An empty
// state does not, because it is not in kStates.
Status ValidateState(const UpgradeRuntimeState* s) {
  if (!s) return Fail("upgrade state is nil");
  if (!knownState(s->State)) return Fail(Error::Format("invalid state: {}", s->State));
  if (!progressValid(s->Progress)) return Fail(invalidProgress(s->Progress));
  // Both versions name folders and files; a damaged or planted value must
  // not reach a path.
  if (!s->TargetVersion.empty() && !IsPlainVersion(s->TargetVersion))
    return Fail(Error::Format("invalid target version: {}", s->TargetVersion));
  if (!s->CurrentVersion.empty() && !installroot::IsSafeDirName(s->CurrentVersion))
    return Fail(Error::Format("invalid current version: {}", s->CurrentVersion));
  if (!s->PackageSHA256.empty() && !lowerHexDigest(s->PackageSHA256)) return Fail("invalid package digest");
  return Ok();
}

bool CanTransition(std::string_view from, std::string_view to) {
  struct Move {
    std::string_view from;
    std::string_view to;
  };
  // A pair not listed is refused, and so is a move from a state to itself. The straight run is
  // idle, checking, downloading, staged, applying, idle. Failed leads to idle alone, so a new
  // attempt has to take that step before it can check again.
  static constexpr Move kMoves[] = {
      {kStateIdle, kStateChecking},        {kStateChecking, kStateIdle},     {kStateChecking, kStateDownloading},
      {kStateChecking, kStateFailed},      {kStateDownloading, kStateStaged}, {kStateDownloading, kStateFailed},
      {kStateStaged, kStateApplying},      {kStateStaged, kStateIdle},       {kStateApplying, kStateIdle},
      {kStateApplying, kStateRollback},    {kStateApplying, kStateFailed},   {kStateRollback, kStateIdle},
      {kStateRollback, kStateFailed},      {kStateFailed, kStateIdle},
  };
  for (const Move& m : kMoves)
    if (m.from == from && m.to == to) return true;
  return false;
}

// A move drops neither the target nor the package digest: a record that returns to idle still
// carries both unless the caller clears them. The new target is not checked here; a bad one comes
// to light in SaveState.
Status Transition(UpgradeRuntimeState* s, std::string_view to, std::string_view targetVersion,
                  std::string_view lastError, double progress, Clock& clock) {
  if (!s) return Fail("upgrade state is nil");
  if (!CanTransition(s->State, to)) return Fail(Error::Format("invalid transition: {} -> {}", s->State, to));
  if (!progressValid(progress)) return Fail(invalidProgress(progress));
  s->State = std::string(to);
  s->Progress = progress;
  if (!targetVersion.empty()) s->TargetVersion = std::string(targetVersion);
  s->LastError = std::string(lastError);
  s->UpdatedAt = clock.WallNow();
  return Ok();
}

Result<UpgradeRuntimeState> ParseState(std::string_view text) {
  auto doc = ParseJson(text, kMaxStateFileBytes);
  if (!doc) return Fail(Error::Wrap(doc.error(), "parse upgrade state"));
  if (!doc->is_object()) return Fail("parse upgrade state: not an object");
  UpgradeRuntimeState s;
  // Two spellings of one key, such as "State" and "state", land in the same field, and the one
  // visited later wins unless it is null.
  for (const auto& [key, v] : doc->items()) {
    const std::string k = LowerASCII(key);
    Status st = Ok();
    if (k == "currentversion") {
      st = readString(v, "currentVersion", s.CurrentVersion);
    } else if (k == "targetversion") {
      st = readString(v, "targetVersion", s.TargetVersion);
    } else if (k == "state") {
      st = readString(v, "state", s.State);
    } else if (k == "lasterror") {
      st = readString(v, "lastError", s.LastError);
    } else if (k == "packagesha256") {
      st = readString(v, "packageSha256", s.PackageSHA256);
    } else if (k == "progress") {
      // Whole and fractional numbers are both accepted, so 50 and 50.0 read alike; null keeps the
      // default 0.
      if (v.is_number()) {
        s.Progress = v.get<double>();
      } else if (!v.is_null()) {
        st = Fail("progress: expected number");
      }
    } else if (k == "updatedat") {
      if (v.is_string()) {
        auto t = ParseRFC3339(v.get<std::string>());
        if (!t) st = Fail("updatedAt: not an RFC 3339 time");
        else s.UpdatedAt = *t;
      } else if (!v.is_null()) {
        st = Fail("updatedAt: expected string");
      }
    }
    if (!st) return Fail(Error::Wrap(st.error(), "parse upgrade state"));
  }
  // A missing key leaves its default in place, so the text {} gets as far as this check and fails
  // here: its state is empty, which is no known state.
  if (auto st = ValidateState(&s); !st) return Fail(st.error());
  return s;
}

// Fields left out because they are empty come back from ParseState as the same empty defaults, so
// leaving them out loses nothing.
Result<std::string> EncodeState(const UpgradeRuntimeState& s) {
  JsonWriter w;
  w.BeginObject();
  w.Field("currentVersion", s.CurrentVersion);
  if (!s.TargetVersion.empty()) w.Field("targetVersion", s.TargetVersion);
  w.Field("state", s.State);
  w.Field("progress", s.Progress);
  if (!s.LastError.empty()) w.Field("lastError", s.LastError);
  if (!s.PackageSHA256.empty()) w.Field("packageSha256", s.PackageSHA256);
  w.Field("updatedAt", FormatRFC3339(s.UpdatedAt));
  w.EndObject();
  auto compact = w.Finish();
  if (!compact) return Fail(compact.error());
  return IndentJson(*compact);
}

Result<UpgradeRuntimeState> LoadState(const fs::path& path) {
  auto text = ReadFileBounded(path, kMaxStateFileBytes);
  // The read error is passed on unwrapped, and EnsureStateFileAtPath relies on it to tell a
  // missing file from a damaged one.
  if (!text) return Fail(text.error());
  return ParseState(*text);
}

Status SaveState(const fs::path& path, UpgradeRuntimeState* s, Clock& clock) {
  // This also covers a null s, which ValidateState refuses before the lines below use it. It comes
  // before the stamp, so a refused record keeps its old UpdatedAt.
  if (auto st = ValidateState(s); !st) return st;
  s->UpdatedAt = clock.WallNow();
  auto bytes = EncodeState(*s);
  if (!bytes) return Fail(bytes.error());
  AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.sync = true;
  // For state.json the pattern is state.json.tmp*, so a leftover temporary file can be told by its
  // name.
  opts.tempPattern = path.filename().string() + ".tmp*";
  opts.removeTargetOnRenameFailure = true;
  return WriteFileAtomic(path, *bytes, opts);
}

Result<UpgradeRuntimeState> EnsureStateFileAtPath(const fs::path& path, std::string_view currentVersion,
                                                  Clock& clock) {
  if (auto st = MkdirAll(path.parent_path(), 0755); !st) return Fail(st.error());
  // The filled-in word also ends the repair further down: the next load finds a version that is
  // not empty and skips the rewrite.
  const std::string current = currentVersion.empty() ? std::string("unknown") : std::string(currentVersion);
  auto loaded = LoadState(path);
  if (!loaded) {
    UpgradeRuntimeState fresh = DefaultState(current, clock);
    // A load failure other than a missing file counts as damage, a failed read included, and the
    // old target and digest are lost with the old content. A missing file is an ordinary first
    // start and gets no note.
    if (!errors::Is(loaded.error(), ErrNotExist)) fresh.LastError = std::string(kStateCorruptedRecovered);
    if (auto st = SaveState(path, &fresh, clock); !st) return Fail(st.error());
    return fresh;
  }
  // A version already in the file is kept even when currentVersion differs; a caller that wants
  // the new one recorded must set and save it itself.
  if (loaded->CurrentVersion.empty()) {
    loaded->CurrentVersion = current;
    if (auto st = SaveState(path, &*loaded, clock); !st) return Fail(st.error());
  }
  return *loaded;
}

Result<UpgradeRuntimeState> EnsureStateFile(std::string_view currentVersion, Clock& clock) {
  auto path = RuntimeStatePath();
  if (!path) return Fail(path.error());
  return EnsureStateFileAtPath(*path, currentVersion, clock);
}

}  // namespace pelorvane::core::updater
