/*
 * Makes a staged package the version the launcher starts next, while the current program keeps
 * running. PrepareStagedForNextLaunch first checks the target, the digest, the manifest path, the
 * saved state and the staged file, and only then hands the work to ApplyStagedOnStartup. When the
 * manifest already names the target, it checks the installed executable against the package and
 * applies nothing. The state file, the staged package and the versions manifest must agree on one
 * target before anything is installed.
 */
#include "core/updater/handoff.h"

#include "base/encoding.h"
#include "base/files.h"
#include "core/installroot/manifest.h"
#include "core/installroot/paths.h"
#include "core/updater/update_download.h"
#include "core/updater/upgrade_loop.h"
#include "core/updater/upgrade_paths.h"
#include "core/updater/upgrade_progress.h"

namespace fs = std::filesystem;

namespace pelorvane::core::updater {

namespace ir = core::installroot;

namespace {

// Gives both spellings one form: "1.4.0" and "v1.4.0" each become "v1.4.0". One leading "v" is
// dropped at most, and an empty version becomes "v".
std::string asSemver(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return "v" + std::string(v);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The comparison works on path text alone: "/opt/a/../b" equals "/opt/b", but a symbolic link and
// its target count as different. A path that cannot be made absolute matches nothing.
bool sameStartupPath(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path x = fs::absolute(a, ea);
  const fs::path y = fs::absolute(b, eb);
  if (ea || eb) return false;
  return x.lexically_normal() == y.lexically_normal();
}

Status verifyPreparedStartupExecutable(const fs::path& package, const fs::path& installed, std::string_view version) {
  auto info = Lstat(installed);
  if (!info) return Fail(info.error());
  if (info->kind != FileKind::Regular || info->size == 0)
    return Fail("prepared executable is not a regular nonempty file");
  auto have = ComputeFileSHA256(installed);
  if (!have) return Fail(have.error());
  auto want = PackageClientDigest(package, version);
  if (!want) {
    // The error is recognised by its exact text, so this string must stay in step with the message
    // PackageClientDigest returns.
    if (want.error().Message() == "zip package has no executable payload")
      return Fail("verified package has no desktop executable");
    return Fail(want.error());
  }
  if (!equalFold(*have, *want)) return Fail("prepared executable differs from the verified package");
  return Ok();
}

Result<bool> PrepareStagedForNextLaunch(std::string_view target, std::string_view expected, const ApplyOptions& in,
                                        Clock& clock, const Context& ctx) {
  if (in.InstallRoot.empty() || in.ExecutablePath.empty())
    return Fail("next-launch preparation requires an installation root and current executable");
  if (!ir::IsSafeDirName(target) || !isSemanticVersion(asSemver(target)))
    return Fail("invalid next-launch target version");
  // The order check applies only when the running version is itself semantic; a version such as
  // "unknown" skips it, because there is nothing to compare.
  if (isSemanticVersion(asSemver(in.CurrentVersion)) && !isNewerAutomaticUpgradeVersion(in.CurrentVersion, target))
    return Fail("next-launch target must be newer than the running version");
  // A SHA-256 is 32 bytes, so 64 hex digits are expected.
  auto digest = HexDecode(expected);
  if (!digest || digest->size() != 32) return Fail("invalid next-launch package digest");
  const ir::Paths paths = ir::NewPaths(in.InstallRoot);
  const fs::path manifestPath = in.ManifestPath.empty() ? paths.ManifestPath : in.ManifestPath;
  if (!sameStartupPath(manifestPath, paths.ManifestPath))
    return Fail("next-launch manifest must belong to the installation root");
  auto opts = resolveApplyOptions(in);
  if (!opts) return Fail(opts.error());
  auto state = LoadState(opts->StatePath);
  if (!state) return Fail(state.error());
  // "applying" is accepted too, since an apply that was interrupted after staging is run again.
  if ((state->State != kStateStaged && state->State != kStateApplying) || state->TargetVersion != target)
    return Fail("staged target does not match the verified update");
  const fs::path package = opts->StagedDir / PackageFileName(target);
  auto sum = ComputeFileSHA256(package);
  if (!sum) return Fail(sum.error());
  // The staged file is hashed afresh here, so a change made to it since staging is noticed before
  // it is installed.
  if (!equalFold(*sum, expected)) return Fail("staged update digest differs from the verified package");
  auto manifest = ir::ReadManifest(opts->ManifestPath);
  if (!manifest) return Fail(manifest.error());
  if (!*manifest) return Fail(Error::Wrap(ErrNotExist, "read manifest " + opts->ManifestPath.string()));
  const fs::path newExe = paths.BinDir / std::string(target) / std::string(ir::kClientExeName);
  // A repeated call for a target that is already current ends here, without a second apply and
  // without writing the state file.
  if ((**manifest).current == target) {
    if (auto st = verifyPreparedStartupExecutable(package, newExe, target); !st) return Fail(st.error());
    return true;
  }
  if (sameStartupPath(newExe, opts->ExecutablePath))
    return Fail("next-launch preparation cannot replace the running executable");
  // A leftover "<executable>.next" belongs to an in-place replacement that start-up has to finish
  // first. Being unable to look for it counts as finding it.
  auto next = LstatKind(fs::path(opts->ExecutablePath.string() + ".next"));
  if (!next || *next != FileKind::Missing) return Fail("legacy recovery must be completed during startup");
  return ApplyStagedOnStartup(*opts, clock, ctx);
}

}  // namespace pelorvane::core::updater
