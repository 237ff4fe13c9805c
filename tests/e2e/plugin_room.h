// Two client processes whose plugin host takes the product server double's
// catalog: signed with the test key (which the clients trust through their
// dev setting), an etcat release whose program is pv-test-plugin (served by
// the double over HTTPS) and a signed node pool of one node, the gateway
// double, which pairs the two ends' etcat streams. The signalling double
// holds the WebRTC handshake, so the members have no direct path, and grants
// every relay admission.
#pragma once

#include <ctime>
#include <functional>
#include <sstream>
#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "common/record_json.h"
#include "common/transport_plugin_catalog.h"
#include "room.h"
#include "support/relay_gateway.h"
#include "support/test_certs.h"
#include "support/zip_writer.h"

namespace pelorvane::e2e {

// The first test key of RFC 8032 section 7.1, under the ID "test-key".
inline constexpr const char* kPluginTestSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* kPluginTestPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr const char* kPluginReleasePath = "/pkg/etcat.zip";

inline std::string pluginTestSign(std::string_view bytes) {
  auto seed = HexDecode(kPluginTestSeedHex);
  auto sig = Ed25519Sign(ByteView(*seed), ByteView(bytes));
  return Base64Encode(ByteView(sig->data(), sig->size()));
}

// SHA-256 of a PEM certificate's DER bytes.
inline std::string pemSha256(const std::string& pem) {
  std::string body;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("-----")) body += line;
  auto der = Base64Decode(body);
  return der ? Sha256Hex(ByteView(der->data(), der->size())) : std::string();
}

struct PluginRoom {
  std::string why;
  std::unique_ptr<Room> room;
  std::unique_ptr<testing::RelayGateway> gateway;
  // The node's certificate and key (the gateway presents them).
  testing::SelfSignedCertificate nodeCert;
  // The hub's options; a test may add to them and set them again before the
  // clients join.
  testing::HubOptions hubOptions;
  std::string catalogJSON;

  // Changes the catalog (more policies, other doubles at the node's
  // addresses) before it is checked and served and the clients start.
  using CatalogEdit = std::function<void(PluginRoom&, common::TransportPluginCatalog&)>;

  explicit PluginRoom(std::string key, std::vector<std::string> extraEnv = {}, const CatalogEdit& edit = {}) {
    room = std::make_unique<Room>(0, std::move(key));
    if (!room->server) {
      why = "no product server double";
      return;
    }
    const int64_t now = int64_t(std::time(nullptr));
    auto node = testing::MakeSelfSignedCertificateWithKey({"localhost"}, {"127.0.0.1"}, now - 3600, now + 3 * 86400);
    if (!node) {
      why = "no node certificate";
      return;
    }
    nodeCert = *node;
    gateway = testing::RelayGateway::Start({.certPEM = node->cert, .keyPEM = node->key, .pairStreams = true}, &why);
    if (!gateway) return;

    hubOptions.heldKinds = {"offer", "answer", "candidate"};
    room->hub->SetOptions(hubOptions);
    room->hub->SetRelayAdmissionScript({testing::RelayAdmissionScript::Mode::Ticket, "hub-ticket", now + 600, ""});

    // The release: pv-test-plugin as the etcat program.
    std::ifstream exe(std::string(PV_BINARY_DIR) + "/tests/support/pv-test-plugin", std::ios::binary);
    const std::string program((std::istreambuf_iterator<char>(exe)), {});
    if (program.empty()) {
      why = "no pv-test-plugin";
      return;
    }
    const std::string zip = testing::MakeZip({{"bin/etcat", program, 0100755}});
    room->server->Route(
        kPluginReleasePath,
        [zip](const testing::RecordedRequest&) { return testing::ScriptedResponse{200, zip, "application/zip"}; },
        "https");

    common::TransportPluginRelease r;
    r.schema_version = 1;
    r.id = "etcat";
    r.version = "0.1.0";
    r.runtime = "etcat-cli-v1";
    r.os = "linux";
#if defined(__aarch64__)
    r.arch = "arm64";
#else
    r.arch = "amd64";
#endif
    r.control_api = 1;
    r.wire_protocol = 1;
    r.url = room->server->httpsURL(kPluginReleasePath);
    r.download_hosts = {"127.0.0.1"};
    r.archive_sha256 = Sha256Hex(ByteView(zip));
    r.program_sha256 = Sha256Hex(ByteView(program));
    r.program = "bin/etcat";
    r.archive_bytes = int64_t(zip.size());
    r.unpacked_bytes = int64_t(program.size()) + 4096;
    r.expires_at = now + 86400;
    r.key_id = "test-key";
    r.signature = pluginTestSign(*r.SigningBytes());

    common::TransportPluginRelayPolicy n;
    n.node_id = "node-1";
    n.gateway_url = gateway->URL();
    n.certificate_sha256 = pemSha256(node->cert);
    n.derp_address = "127.0.0.1:3478";
    n.certificate_pem = node->cert;
    n.expires_at = now + 86400;
    n.key_id = "test-key";
    n.signature = pluginTestSign(*n.SigningBytes());

    common::TransportPluginCatalog catalog;
    catalog.schema_version = 2;
    catalog.revision = 3;
    common::TransportPluginPolicy p{"etcat", true};
    p.release = r;
    p.relays = {n};
    catalog.plugins = {p};
    if (edit) edit(*this, catalog);
    if (!why.empty()) return;
    if (auto st = catalog.Validate(); !st) {
      why = "catalog: " + st.error().Message();
      return;
    }
    catalogJSON = common::EncodeJson(catalog).value();
    room->server->Respond("/api/transport-plugins", testing::ScriptedResponse{200, catalogJSON}, "http");

    const auto pub = HexDecode(kPluginTestPublicHex).value();
    extraEnv.push_back("PELORVANE_TEST_PLUGIN_PUBLISHER_KEY=test-key:" + Base64Encode(ByteView(pub)));
    for (size_t i = 0; i < 2; ++i)
      room->clients.push_back(std::make_unique<ClientProcess>(room->server->hostPort(), room->server->caFile(),
                                                              room->dir.path() / std::string(1, char('a' + i)),
                                                              extraEnv));
  }
  ~PluginRoom() {
    if (room) room->clients.clear();
  }
  bool ready() const { return room && room->server && gateway && why.empty(); }

  ClientProcess& at(size_t i) { return *room->clients[i]; }

  // Client i's shell is up; its events are watched.
  bool open(size_t i) {
    auto& c = at(i);
    if (!c.started() || !c.waitForShell(30s)) return fail("no shell for client " + std::to_string(i));
    c.watchEvents();
    room->ids.push_back(c.call("GetClientID").value("result", ""));
    return true;
  }
  // Both clients are open and members of the room.
  bool join() {
    for (size_t i : {0, 1})
      if (!open(i)) return false;
    for (size_t i : {0, 1})
      if (!at(i).call("JoinGroup", {room->key}).contains("result")) return fail("no join\n" + at(i).output());
    if (!room->hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(room->key).size() == 2; }))
      return fail("the members did not meet in the room");
    return true;
  }
  // As the Settings panel does it: "本地禁用", then "允许使用", which asks
  // for etcat to be prepared.
  bool allowEtcat(size_t i) {
    for (bool on : {false, true})
      if (at(i).call("SetTransportPluginEnabled", {"etcat", on}) != json{{"result", nullptr}})
        return fail("etcat not switched on client " + std::to_string(i) + "\n" + report(i));
    return true;
  }
  size_t etcatStreams() const { return gateway->RequestsTo("/v1/etcat"); }
  bool fail(std::string reason) {
    why = std::move(reason);
    return false;
  }

  // The page's plugin list of client i (empty when the call failed).
  json plugins(size_t i) { return at(i).call("GetTransportPluginStatus").value("result", json::array()); }
  std::string pluginState(size_t i, const std::string& id) {
    for (const json& s : plugins(i))
      if (s.is_object() && s.value("id", "") == id) return s.value("state", "");
    return "";
  }
  // What a failure shows of client i: its plugins, the room's release
  // downloads and relay admissions, its output.
  std::string report(size_t i) {
    return "plugins: " + plugins(i).dump() + "\nrelease downloads: " + std::to_string(releaseDownloads()) +
           ", relay admissions: " + std::to_string(room->hub->RelayAdmissionRequests().size()) +
           ", etcat streams at the gateway: " + std::to_string(etcatStreams()) + "\n" + at(i).output();
  }
  size_t releaseDownloads() const { return room->server->RequestsTo(kPluginReleasePath, "https").size(); }

  // Client 0 offers source and client 1 downloads it: the task's id once
  // the receiver asked for the file, else "" (why says what failed).
  std::string startDownload(const std::filesystem::path& source) {
    const std::string offerID = room->offerPath(0, source, 120s);
    std::string taskID;
    if (offerID.empty())
      fail("no offer of " + source.filename().string() + "\n" + at(0).output());
    else if (!eventually([&] { return at(1).eventsText().find(offerID) != std::string::npos; }, 60s))
      fail("the offer did not reach client 1");
    else if ((taskID = room->download(1, offerID)).empty())
      fail("no download request\n" + at(1).output());
    return taskID;
  }
  // SHA-256 of the file the receiver stored under name ("" when missing).
  std::string receivedSha256(const std::string& name) {
    const std::filesystem::path storage = at(1).call("GetStoragePath").value("result", "");
    return Sha256File(storage / name).value_or("");
  }
  // Client i's snapshot of the task (empty when it shows another one).
  json task(size_t i, const std::string& taskID) {
    json snap = at(i).call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == taskID ? snap : json::object();
  }
  // The receiver (within 300 s), then the sender show the task completed.
  bool completed(const std::string& taskID) {
    if (!eventually([&] { return task(1, taskID).value("status", "") == "completed"; }, 300s))
      return fail("not received\n" + report(1) + "\n---- sender ----\n" + report(0));
    if (!eventually([&] { return task(0, taskID).value("status", "") == "completed"; }, 60s))
      return fail("not completed by the sender\n" + at(0).output());
    return true;
  }
};

}  // namespace pelorvane::e2e
