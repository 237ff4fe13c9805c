/*
 * Reads the machine id from a list of candidate files tried in order, and returns the first whose
 * trimmed content is 32 lower-case hexadecimal digits.
 */
#include "platform/machine_guid.h"

#include "base/encoding.h"
#include "base/files.h"
#include "base/utf8.h"

namespace pelorvane::platform {

namespace {
constexpr size_t kMaxMachineIdBytes = 4096;
}

FileMachineGuid::FileMachineGuid() : files_{"/etc/machine-id", "/var/lib/dbus/machine-id"} {}

FileMachineGuid::FileMachineGuid(std::vector<std::filesystem::path> files) : files_(std::move(files)) {}

Result<std::string> FileMachineGuid::Read() {
  // Each failing candidate overwrites this, so the caller sees the error of the last file tried;
  // the initial text survives only when the list is empty.
  Error last = Error::New("machine id: no source configured");
  for (const auto& f : files_) {
    auto text = ReadFileBounded(f, kMaxMachineIdBytes);
    if (!text) {
      last = Error::Wrap(text.error(), "machine id");
      continue;
    }
    std::string id(utf8::TrimSpace(*text));
    if (id.size() != 32 || !IsLowerHex(id, 32)) {
      last = Error::Format("machine id: {} does not hold 32 lower-case hexadecimal digits", f.string());
      continue;
    }
    return id;
  }
  return Fail(last);
}

std::shared_ptr<MachineGuidSource> SystemMachineGuid() { return std::make_shared<FileMachineGuid>(); }

}  // namespace pelorvane::platform
