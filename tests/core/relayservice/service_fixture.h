// The service program in temporary roots, as root: its roots in the
// environment the service inherits, and what its tests send it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/relayservice/bootstrap_payload.h"
#include "core/relayservice/pipe_client.h"
#include "core/relayservice/service_control.h"
#include "platform/service_manager.h"
#include "platform/service_user.h"
#include "support/service_roots.h"
#include "support/temp_dir.h"

namespace pelorvane::core::relayservice {

using namespace std::chrono_literals;
using pelorvane::testing::ScopedEnv;
using pelorvane::testing::TempDir;

inline const std::string kServiceProgram = std::string(PV_BINARY_DIR) + "/cmd/service/pelorvane-service";
inline constexpr uid_t kOwner = 65534;

class ServiceProcessTest : public ::testing::Test {
 protected:
  ServiceProcessTest()
      : roots_(pelorvane::testing::TestServiceRoots(dir_.path())),
        env_(roots_),
        listen_("PELORVANE_SERVICE_RELAY_LISTEN", "127.0.0.1:0"),
        user_(platform::kServiceUserVar.data(), serviceUser().c_str()) {
    // The service user walks down to its files as the real roots allow.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  }
  ~ServiceProcessTest() override {
    // No service outlives its test, nor its user.
    (void)platform::ServiceManager(roots_.serviceRegistry).Stop(kHeadlessServiceName, 30s);
    if (::geteuid() == 0) (void)platform::RemoveServiceUser(serviceUser());
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service installs as root";
  }

  // A service user of this test's own, so that tests run side by side.
  static const std::string& serviceUser() {
    static const std::string name = "pvsvc" + std::to_string(::getpid());
    return name;
  }

  static std::string payload(std::string_view key, std::string serverHost = "127.0.0.1:1", int64_t idleMbps = 20) {
    BootstrapPayload p;
    p.GroupKey = std::string(key);
    p.RelayEnabled = true;
    p.RelayMaxSlots = 4;
    p.RelayAlwaysRelay = true;
    p.RelayWindowStart = "08:00";
    p.RelayWindowEnd = "09:00";
    p.RelayIdleBandwidthMbps = idleMbps;
    p.RelayActiveBandwidthMbps = 10;
    p.OwnerSID = std::to_string(kOwner);
    p.Environment = "dev";
    p.ServerHost = serverHost;
    auto text = EncodeBootstrapPayload(p);
    EXPECT_TRUE(text);
    return *text;
  }

  HeadlessPipeOptions pipe() const {
    HeadlessPipeOptions o;
    o.socketPath = roots_.headlessSocket;
    return o;
  }

  Result<headlessRuntimeIPCStatus> status() const { return readHeadlessRuntimeStatus(pipe(), 10s); }
  Result<HeadlessCommandReply> command(std::string_view text) const {
    auto reply = callHeadlessIPCCommand(pipe(), text, 10s);
    if (!reply) return Fail(reply.error());
    return DecodeHeadlessCommandReply(*reply);
  }

  TempDir dir_;
  platform::SystemRoots roots_;
  pelorvane::testing::ScopedServiceRoots env_;
  ScopedEnv listen_, user_;
};

}  // namespace pelorvane::core::relayservice
