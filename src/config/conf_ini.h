// conf.ini: the client's key=value settings file (storage folder, optional
// environment and server overrides, relay contribution, device name).
// Read once at start-up, rewritten whole through an atomic replacement that
// keeps the previous file as ".old" until the switch succeeded.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/relay_settings.h"

namespace pelorvane::config {

// Largest conf.ini that is read; a bigger file counts as unreadable.
inline constexpr size_t kMaxConfIniBytes = 1 << 20;
inline constexpr size_t kDeviceDisplayNameMaxChars = 128;

// The values conf.ini holds.
struct DesktopSettings {
  std::string storagePath;  // "storage_path": raw configured value on load, live path on save
  std::string env;          // "env": empty = none
  std::string serverHost;   // "server_host": empty = none
  RelayContributionSettings relay;
  bool relayDisclosureShown = false;
  bool relayExplicitOptIn = false;
  // Set on load only when the file carried an acceptable line; on save the
  // values written (absent = empty).
  std::optional<std::string> deviceDisplayName;
  std::optional<std::string> deviceDisplayNameSource;  // "local" or "account"
};

// Checks and normalises a device display name (max characters); an error
// refuses the name. The loader uses it for "device_display_name".
using DeviceNameNormalizer = std::function<Result<std::string>(std::string_view name, size_t maxChars)>;

// Applies conf.ini text line by line onto base (later duplicates win,
// unknown keys and malformed lines are skipped). No opt-in forcing and no
// normalisation: see FinishLoadedSettings.
DesktopSettings ApplyConfIniText(std::string_view text, DesktopSettings base,
                                 const DeviceNameNormalizer& normalizeName);
// Forces contribution and sharing off without an explicit opt-in, then
// normalises the relay values.
DesktopSettings FinishLoadedSettings(DesktopSettings s);

struct LoadedConfIni {
  DesktopSettings settings;  // finished (FinishLoadedSettings applied)
  bool fileRead = false;     // a file was read
  bool recoveredOld = false; // the ".old" companion was moved back first
  Error readError;           // a read failure other than "does not exist"
};
// Reads path (recovering "<path>.old" when path is missing), applies it onto
// the defaults and finishes the settings. Never fails: a missing or
// unreadable file leaves the defaults.
LoadedConfIni LoadConfIni(const std::filesystem::path& path, const DeviceNameNormalizer& normalizeName);

// The file content in the fixed key order. A value holding a line feed or a
// carriage return (or NUL) is refused (ErrConfValueBreaksLine in the chain).
Result<std::string> FormatConfIni(const DesktopSettings& s);
extern const Error ErrConfValueBreaksLine;

// Rename used by the replacement; tests swap it to inject failures.
using RenameFunc = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Writes content to a ".conf-*.tmp" file beside path (0644, flushed), moves
// an existing target to "<path>.old", renames the temporary file over the
// target (moving ".old" back on failure) and deletes ".old".
Status ReplaceAppConfigAtomically(const std::filesystem::path& path, std::string_view content,
                                  const RenameFunc& rename = {});
// FormatConfIni + ReplaceAppConfigAtomically; errors are wrapped as
// "persist desktop config: <cause>".
Status SaveConfIni(const std::filesystem::path& path, const DesktopSettings& s, const RenameFunc& rename = {});

inline constexpr std::string_view kConfName = "conf.ini";

// Where conf.ini lives: the installation's conf.ini path when one is given,
// else "conf.ini" in fallbackDir (the executable's folder, or the working
// folder when that is unknown: see DefaultFallbackDir in platform).
std::filesystem::path ConfIniPath(const std::filesystem::path* installConfPath, const std::filesystem::path& fallbackDir);

}  // namespace pelorvane::config
