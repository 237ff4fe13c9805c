// A controller over a real manager and installer: releases served by the
// product server double, program checks counted (and refused on demand),
// downloads that can be held until the test lets them go.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/plugins/plugin_controller.h"
#include "core/plugins/plugin_installer_fixture.h"
#include "core/plugins/plugin_relay_fixture.h"
#include "core/plugins/transport_plugin_manager.h"
#include "support/eventually.h"
#include "support/zip_writer.h"

namespace pelorvane::core::testing {

using common::TransportPluginCatalog;
using common::TransportPluginPolicy;

// Runs a plugin controller against a manager and an installer that share one fake clock. policy()
// signs a release and registers its download route, catalog() wraps policies, and start() or
// make() builds the controller; results are read back through the manager's snapshots. Test and
// server threads meet in the counters and sets under mu, and cv signals in both directions.
// Teardown opens held downloads before it dismantles the rest.
inline std::string errorText(const Error& e) { return e ? e.Message() : ""; }
inline std::string statusText(const Status& st) { return st ? "" : st.error().Message(); }

class ControllerFixture : public InstallerFixture {
 protected:
  void SetUp() override {
    InstallerFixture::SetUp();
    // The clock must exist before newManager(), which copies the pointer into the manager's
    // options.
    clock = std::make_shared<FakeClock>(WallTime(std::chrono::seconds(kNow)));
    cert = nodeCertificate();
    newManager();
  }

  void TearDown() override {
    // Comes first, because a held route could otherwise keep its thread waiting for up to 60
    // seconds.
    releaseAll();
    controller.reset();
    if (manager) (void)manager->Close();
    // The download routes use this fixture: their threads end first.
    server.reset();
  }

  // Replaces the current manager with an empty one. A later make() uses the new one, while checks
  // keeps counting across managers.
  void newManager() {
    TransportPluginManagerOptions o;
    o.clock = clock;
    o.programCheck = [this](const Context&, const TransportPluginConfig& cfg) -> Status {
      // Counted before the refusal is decided, so refused programs are included.
      ++checks;
      std::lock_guard lk(mu);
      if (refused.contains(cfg.ID)) return Fail(Error::New("program refused"));
      return Ok();
    };
    manager = std::make_shared<TransportPluginManager>(std::vector<TransportPluginConfig>{}, std::nullopt, o);
  }

  std::string statePath() { return (dir / "plugins" / "state.json").string(); }
  // A missing file reads as an empty string, the same as an empty file.
  std::string readState() {
    std::ifstream f(statePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void writeState(const std::string& text) {
    fs::create_directories(dir / "plugins");
    // Sets owner-only access explicitly instead of leaving the folder's mode to the umask.
    fs::permissions(dir / "plugins", fs::perms::owner_all);
    std::ofstream f(statePath(), std::ios::binary | std::ios::trunc);
    f << text;
  }

  // Builds a controller without starting it and hands any error to the caller, so a test can
  // examine a failed construction.
  Result<std::unique_ptr<TransportPluginController>> make(bool demand = true,
                                                          std::vector<TransportPluginConfig> base = {}) {
    TransportPluginControllerOptions o;
    // The platform is fixed rather than taken from the host, so results do not vary with the
    // machine running the test.
    o.os = "windows";
    o.arch = "amd64";
    // Reads the flag at each call, so a test can make saves fail and recover on a live controller.
    o.stateFault = [this](std::string_view) -> Status {
      if (failSaves) return Fail(Error::New("disk full"));
      return Ok();
    };
    auto io = options();
    io.clock = clock;
    auto c = NewTransportPluginController(manager, TransportPluginInstaller(io), statePath(), origin, base, o);
    // Demand loading is switched on before start() calls Start. A failed result holds no
    // controller, hence the check on c first.
    if (c && demand) (*c)->EnableDemandLoading();
    return c;
  }

  void start(bool demand = true) {
    auto c = make(demand);
    // A failure ends only this helper, not the calling test, which then goes on without the new
    // controller.
    ASSERT_TRUE(c) << errorText(c.error());
    controller = std::move(*c);
    controller->Start(Context::Background());
  }

  // An enabled policy of the plugin with a signed release served at
  // /pkg/<id>.zip; held downloads wait in the route until released.
  TransportPluginPolicy policy(const std::string& id, bool enabled = true, uint64_t stopRevision = 0) {
    // A known id keeps its signed release and its route; only the flags change. After policy("a"),
    // policy("a", false, 3) returns the same release, disabled, with stop revision 3.
    if (auto it = served.find(id); it != served.end()) {
      TransportPluginPolicy p = it->second;
      p.enabled = enabled;
      p.stop_revision = stopRevision;
      return p;
    }
    // The id is part of the program, so different plugins get different bytes and digests.
    const std::string program = "program of " + id;
    const std::string zip = pelorvane::testing::MakeZip({{"bin/tool.exe", program}});
    const std::string path = "/pkg/" + id + ".zip";
    // zip and id are captured by value because the route runs after this method has returned.
    server->Route(path, [this, zip, id](const pelorvane::testing::RecordedRequest&) {
      std::unique_lock lk(mu);
      ++inflight;
      maxInflight = std::max(maxInflight, inflight);
      // Counted on arrival, so a download that is still held already shows in downloadsOf().
      downloads[id]++;
      cv.notify_all();
      // Waiting gives up mu, which lets the test call letGo(). After 60 seconds the archive is
      // served anyway.
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return !held.contains(id) || releasedAll; });
      --inflight;
      pelorvane::testing::ScriptedResponse s;
      s.body = zip;
      s.contentType = "application/zip";
      return s;
    });
    auto r = release(zip, program, path);
    // The id is set before signing, so the signer sees the release in its final form.
    r.id = id;
    signRelease(r);
    TransportPluginPolicy p{id, enabled, stopRevision};
    p.release = r;
    served[id] = p;
    return p;
  }

  static TransportPluginCatalog catalog(uint64_t revision, std::vector<TransportPluginPolicy> plugins) {
    TransportPluginCatalog c;
    c.schema_version = 2;
    c.revision = revision;
    c.plugins = std::move(plugins);
    return c;
  }

  std::optional<TransportPluginSnapshot> snapshot(std::string_view id) {
    for (auto& s : manager->Snapshots())
      if (s.ID == id) return s;
    return std::nullopt;
  }
  // Joins state and stage with a slash; an id the manager does not list gives "none".
  std::string stateOf(std::string_view id) {
    auto s = snapshot(id);
    return s ? s->State + "/" + s->Stage : "none";
  }

  int downloadsOf(const std::string& id) {
    std::lock_guard lk(mu);
    // Indexing inserts a zero for an unknown id, so even this read changes the map and needs the
    // lock.
    return downloads[id];
  }
  // Call it before the request arrives; a route that has passed its wait is not stopped.
  void hold(const std::string& id) {
    std::lock_guard lk(mu);
    held.insert(id);
  }
  void letGo(const std::string& id) {
    std::lock_guard lk(mu);
    held.erase(id);
    // Wakes every waiter, as all ids share one condition variable and each route rechecks its own.
    cv.notify_all();
  }
  void releaseAll() {
    std::lock_guard lk(mu);
    // Never reset, so hold() has no effect afterwards.
    releasedAll = true;
    cv.notify_all();
  }
  // Counts downloads of all ids that are in the route at the same moment. Hold them first, or a
  // quick one may be gone before it is seen. Returns false after 60 seconds.
  bool waitInflight(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return inflight >= n; });
  }

  std::shared_ptr<FakeClock> clock;
  NodeCertificate cert;
  std::shared_ptr<TransportPluginManager> manager;
  std::unique_ptr<TransportPluginController> controller;
  std::string origin = "https://pv.example.test";
  std::atomic<int> checks{0};
  std::atomic<bool> failSaves{false};

  // Guards refused, held, downloads, both inflight counts and releasedAll. The program check takes
  // it too, so do not call into the manager while holding it.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> refused;
  std::set<std::string> held;
  std::map<std::string, int> downloads;
  std::map<std::string, TransportPluginPolicy> served;
  int inflight = 0;
  int maxInflight = 0;
  bool releasedAll = false;
};

}  // namespace pelorvane::core::testing
