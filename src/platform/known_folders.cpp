/*
 * Decides where the system folders are: built-in defaults, overridden from the environment only
 * when the roots may move. Exporting writes the same eight variables that the reader takes, so a
 * child process can receive the roots of its parent. User ids are turned into text and back here
 * too.
 */
#include "platform/known_folders.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "base/utf8.h"

namespace pelorvane::platform {

namespace {

// An unset or blank variable leaves the default in place.
void applyVar(std::string_view name, std::filesystem::path& into) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return;
  std::string_view text = utf8::TrimSpace(v);
  if (!text.empty()) into = std::filesystem::path(std::string(text));
}

}  // namespace

#ifdef PELORVANE_TEST_BUILD
// A test build may move the roots whatever kRootsEnvVar holds.
const bool kSystemRootsTestBuild = true;
#else
const bool kSystemRootsTestBuild = false;
#endif

bool SystemRootsMovable() {
  if (kSystemRootsTestBuild) return true;
  const char* v = std::getenv(std::string(kRootsEnvVar).c_str());
  if (!v) return false;
  std::string env(utf8::TrimSpace(v));
  // The cast matters because tolower is undefined for negative char values. " Dev " ends up as
  // "dev" and matches.
  for (char& c : env) c = char(std::tolower(static_cast<unsigned char>(c)));
  return env == "dev";
}

SystemRoots SystemRootsFromEnvironment(bool movable) {
  SystemRoots r;
  if (!movable) return r;
  applyVar(kProgramFilesVar, r.programFiles);
  applyVar(kProgramDataVar, r.programData);
  applyVar(kServiceRegistryVar, r.serviceRegistry);
  applyVar(kHeadlessSocketVar, r.headlessSocket);
  applyVar(kSystemdRuntimeVar, r.systemdRuntime);
  applyVar(kSystemdUnitVar, r.systemdUnits);
  applyVar(kSystemctlVar, r.systemctl);
  applyVar(kPolkitActionsVar, r.polkitActions);
  return r;
}

SystemRoots CurrentSystemRoots() { return SystemRootsFromEnvironment(SystemRootsMovable()); }

// Existing values are overwritten. Call it while no other thread uses the environment, since
// setenv may move it. A reader takes these values only if it finds the roots movable.
void ExportSystemRoots(const SystemRoots& roots) {
  ::setenv(std::string(kProgramFilesVar).c_str(), roots.programFiles.c_str(), 1);
  ::setenv(std::string(kProgramDataVar).c_str(), roots.programData.c_str(), 1);
  ::setenv(std::string(kServiceRegistryVar).c_str(), roots.serviceRegistry.c_str(), 1);
  ::setenv(std::string(kHeadlessSocketVar).c_str(), roots.headlessSocket.c_str(), 1);
  ::setenv(std::string(kSystemdRuntimeVar).c_str(), roots.systemdRuntime.c_str(), 1);
  ::setenv(std::string(kSystemdUnitVar).c_str(), roots.systemdUnits.c_str(), 1);
  ::setenv(std::string(kSystemctlVar).c_str(), roots.systemctl.c_str(), 1);
  ::setenv(std::string(kPolkitActionsVar).c_str(), roots.polkitActions.c_str(), 1);
}

// This is the real uid, which can differ from the effective one.
std::string CurrentUserID() { return std::to_string(::getuid()); }

Result<uid_t> ParseUserID(std::string_view text) {
  text = utf8::TrimSpace(text);
  // The largest 32-bit value has 10 digits; longer text is refused even if it is only leading
  // zeros.
  if (text.empty() || text.size() > 10) return Failf("invalid user id {:?}", std::string(text));
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses "12x", where parsing stops early. 4294967295 is refused because it
  // equals uid_t(-1), which ownership calls read as "leave unchanged"; 4294967294 is the highest
  // id accepted.
  if (ec != std::errc() || end != text.data() + text.size() || v >= 0xFFFFFFFFull) {
    return Failf("invalid user id {:?}", std::string(text));
  }
  return uid_t(v);
}

}  // namespace pelorvane::platform
