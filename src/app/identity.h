// The client identifier (from a network adapter address, every start) and
// the stable machine identifier (HMAC of the machine GUID, kept in the
// "machine-id" file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::platform {
class MachineGuidSource;
}
namespace pelorvane::core::installroot {
struct Paths;
}

namespace pelorvane::app {

class Log;

inline constexpr std::string_view kMachineIDFileName = "machine-id";
inline constexpr std::string_view kMachineIDAppKey = "pelorvane";
// Largest machine-id file that is read back.
inline constexpr size_t kMaxMachineIDFileBytes = 4096;

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<uint8_t> hardwareAddr;
};

// The system's interfaces in its own order.
Result<std::vector<NetInterface>> ListNetInterfaces();

// "client_" + the hex hardware address of the first interface that is up,
// not loopback and has an address; else "client_" + unixSeconds.
std::string MachineClientIDFrom(const Result<std::vector<NetInterface>>& interfaces, int64_t unixSeconds);
// MachineClientIDFrom over the system's interfaces and the current time.
std::string GetMachineClientID();
// In env "dev": id + "_dev_" + suffix (the process ID, or the root's name).
std::string WithDevSuffix(std::string_view id, std::string_view suffix);
// The dev client id's suffix of a slot folder: its name and 8 hex digits of
// the SHA-256 of its absolute path, the same at every start in the slot and
// different for slots of the same name in two working folders.
std::string DevSlotSuffix(const std::filesystem::path& slot);

// "machine_" + hex(HMAC-SHA256(key = guid, message = "pelorvane")).
std::string NativeMachineID(std::string_view guid);

// The machine-id file: in the hidden installation folder when paths is
// given, else in storagePath; none when neither is known.
std::optional<std::filesystem::path> MachineIDFilePath(const core::installroot::Paths* paths,
                                                       const std::filesystem::path& storagePath);

struct StableMachineIDInput {
  platform::MachineGuidSource* guid = nullptr;  // none: no native identifier
  std::optional<std::filesystem::path> idFile;
  bool dev = false;                 // effective environment "dev"
  std::filesystem::path installRoot;  // empty without an installation
  // Fallback when there is neither a native identifier nor a stored one.
  std::string (*clientID)() = &GetMachineClientID;
};
struct StableMachineID {
  std::string id;
  bool native = false;
  bool persisted = false;  // the file was (re)written
};
// Native id, else the file's content, else a client id; "_dev_" + the
// root's last element appended in env "dev"; the file rewritten when its
// content differs. Logs "[machine] ..." lines to log when given.
StableMachineID ResolveStableMachineID(const StableMachineIDInput& in, Log* log);

}  // namespace pelorvane::app
