// The operating system's version numbers, as the system's version query
// reports them. Linux is no Windows version: its query reports zeros.
#pragma once

#include <cstdint>
#include <memory>

namespace pelorvane::platform {

struct OSVersionInfo {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

class OSVersionQuery {
 public:
  virtual ~OSVersionQuery() = default;
  // Zeros when the query fails.
  virtual OSVersionInfo Query() = 0;
};

// The system's query (zeros on Linux).
std::shared_ptr<OSVersionQuery> SystemOSVersion();

// A scripted query for tests.
class FakeOSVersion : public OSVersionQuery {
 public:
  explicit FakeOSVersion(OSVersionInfo v) : v_(v) {}
  OSVersionInfo Query() override { return v_; }

 private:
  OSVersionInfo v_;
};

}  // namespace pelorvane::platform
