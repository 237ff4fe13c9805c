// The machine GUID: a stable identifier of this computer installation. On
// Linux it is /etc/machine-id (or /var/lib/dbus/machine-id).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelorvane::platform {

class MachineGuidSource {
 public:
  virtual ~MachineGuidSource() = default;
  // The GUID text, or an error when none can be read.
  virtual Result<std::string> Read() = 0;
};

// Reads the first of the given files that holds a valid machine id
// (32 hexadecimal digits, surrounding white space ignored).
class FileMachineGuid : public MachineGuidSource {
 public:
  FileMachineGuid();  // /etc/machine-id, then /var/lib/dbus/machine-id
  explicit FileMachineGuid(std::vector<std::filesystem::path> files);
  Result<std::string> Read() override;

 private:
  std::vector<std::filesystem::path> files_;
};

// The system's source.
std::shared_ptr<MachineGuidSource> SystemMachineGuid();

// A scripted source for tests.
class FakeMachineGuid : public MachineGuidSource {
 public:
  explicit FakeMachineGuid(Result<std::string> value) : value_(std::move(value)) {}
  Result<std::string> Read() override { return value_; }

 private:
  Result<std::string> value_;
};

}  // namespace pelorvane::platform
