/*
 * Answers the version query with zeros, through one stateless object that callers of
 * SystemOSVersion share.
 */
#include "platform/os_version.h"

namespace pelorvane::platform {

namespace {
class LinuxOSVersion : public OSVersionQuery {
 public:
  OSVersionInfo Query() override { return {}; }
};
}  // namespace

std::shared_ptr<OSVersionQuery> SystemOSVersion() {
  static const auto q = std::make_shared<LinuxOSVersion>();
  return q;
}

}  // namespace pelorvane::platform
