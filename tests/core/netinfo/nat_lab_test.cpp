// NAT type detection behind a real NAT made of network namespaces: coturn
// answers on two public addresses, the client sits behind MASQUERADE.
#include <gtest/gtest.h>

#include "core/netinfo/nat_binding_check.h"
#include "core/netinfo/nat_detection.h"
#include "core/netinfo/public_ip.h"
#include "support/coturn_server.h"
#include "support/nat_lab.h"

namespace pelorvane::core {
namespace {

using testing::CoturnOptions;
using testing::CoturnServer;
using testing::NatLab;

// Holds one NAT lab with its STUN server. If either cannot be set up, skip holds the reason and
// the test must give up before calling server() or detect(), which use both without checking.
struct LabRun {
  std::unique_ptr<NatLab> lab;
  std::unique_ptr<CoturnServer> coturn;  // goes before the namespaces
  std::string skip;

  explicit LabRun(NatLab::Mapping m) {
    lab = NatLab::Create(m, &skip);
    if (!lab) return;
    CoturnOptions o;
    // One coturn process listens on both addresses inside the server namespace, so the client can
    // compare its mapping towards two destinations.
    o.netns = lab->serverNs();
    o.listeningIps = {NatLab::kServerIp1, NatLab::kServerIp2};
    std::string why;
    coturn = CoturnServer::Start(o, &why);
    if (!coturn) skip = "coturn did not start in the namespace: " + why;
  }
  ~LabRun() {
    coturn.reset();
    lab.reset();
  }
  std::string server(const char* ip) const { return std::string(ip) + ":" + std::to_string(coturn->port()); }

  // The label the client's detection finds, from inside its namespace.
  std::string detect() {
    std::string label;
    // Sockets belong to the namespace in which they are opened, so the whole detection runs inside
    // the client's; the label is carried out through the captured variable.
    NatLab::RunIn(lab->clientNs(), [&] {
      NatDetectorOptions o;
      o.log = [](std::string_view) {};
      // A new detector for each call brings no failure counts or open breaker from an earlier one.
      NatDetector det(o);
      auto r = det.Detect(Context::Background(), {server(NatLab::kServerIp1), server(NatLab::kServerIp2)});
      // An error becomes part of the label, so a failed comparison shows the cause.
      label = r.Err ? "error: " + r.Err.Message() : r.NATType;
    });
    return label;
  }
};

TEST(NatLabTest, MasqueradeKeepsTheMappingAndIsCone) {
  LabRun run(NatLab::Mapping::Masquerade);
  if (!run.skip.empty()) GTEST_SKIP() << "NAT lab unavailable: " << run.skip;
  EXPECT_EQ(run.detect(), kNATCone);
  std::string local;
  // Seen from inside, the local address is the client's own, not the one MASQUERADE puts on its
  // packets.
  NatLab::RunIn(run.lab->clientNs(), [&] { local = GetLocalIP(); });
  EXPECT_EQ(local, NatLab::kClientIp);
}

TEST(NatLabTest, RandomFullyMapsEveryDestinationAnewAndIsSymmetric) {
  LabRun run(NatLab::Mapping::RandomFully);
  if (!run.skip.empty()) GTEST_SKIP() << "NAT lab unavailable: " << run.skip;
  // Each destination gets a fresh random port, so the two servers report different mappings.
  EXPECT_EQ(run.detect(), kNATSymmetric);
}

TEST(NatLabTest, OtherAddressAloneFindsTheSecondServer) {
  LabRun run(NatLab::Mapping::RandomFully);
  if (!run.skip.empty()) GTEST_SKIP() << "NAT lab unavailable: " << run.skip;
  // If the callback never runs, this placeholder makes the assertion below fail.
  Result<std::string> r = Fail("not run");
  // No alternates are passed, so the second address can only come from coturn's OTHER-ADDRESS.
  NatLab::RunIn(run.lab->clientNs(), [&] { r = CheckNATTypeRFC5780(Context::Background(), run.server(NatLab::kServerIp1)); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, kNATSymmetric);
}

TEST(NatLabTest, LocalAddressIsTheNamespacesFirstIPv4) {
  std::string why;
  // Only the namespaces are needed here, so coturn is not started.
  auto lab = NatLab::Create(NatLab::Mapping::Masquerade, &why);
  if (!lab) GTEST_SKIP() << "NAT lab unavailable: " << why;
  std::string local;
  ASSERT_TRUE(NatLab::RunIn(lab->serverNs(), [&] { local = GetLocalIP(); }));
  EXPECT_EQ(local, NatLab::kServerIp1);
}

}  // namespace
}  // namespace pelorvane::core
