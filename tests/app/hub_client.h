// Client Apps in env "dev" against the signalling double, each with its own
// data folder, for tests that need the real room connection.
#pragma once

#include <optional>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app_fakes.h"
#include "app/signalling/room_signalling.h"
#include "support/product_server.h"
#include "support/eventually.h"
#include "support/signal_hub.h"

namespace pelorvane::app {

// Moves a fake clock on by step every period of real time until destroyed.
class ClockDriver {
 public:
  ClockDriver(std::shared_ptr<FakeClock> clock, Duration step, std::chrono::milliseconds period) {
    thread_ = std::thread([this, clock, step, period] {
      while (!stop_) {
        std::this_thread::sleep_for(period);
        clock->Advance(step);
      }
    });
  }
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }
  ClockDriver(const ClockDriver&) = delete;
  ClockDriver& operator=(const ClockDriver&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Signal is the signalling services the App is built with (bound once it is).
template <class Signal = RoomSignalServices>
struct HubClient {
  TempDir dir;
  FakeServices fakes;
  EventLog events;
  std::shared_ptr<Signal> signal = std::make_shared<Signal>();
  std::unique_ptr<App> app;
  std::string id;
  Recorder reports;  // telemetry error reports

  // transfer: what the tasks use of later subsystems (nothing when null).
  // workingDir: the folder of an earlier client to start again in (its dev
  // slot, so the same member id), else the client's own.
  HubClient(std::string base, const testing::ProductServer& server, std::shared_ptr<Clock> clock,
            std::string hostName, std::shared_ptr<TransferServices> transfer = nullptr,
            std::optional<std::filesystem::path> workingDir = std::nullopt) {
    AppOptions o = testOptions(fakes.all(), dir.path() / "Pelorvane-Client");
    if (workingDir) o.workingDir = *workingDir;
    o.transfer = std::move(transfer);
    o.machineClientID = [base] { return base; };
    o.signal = signal;
    o.signalingCAFile = server.caFile();
    o.signalingHandshakeTimeout = std::chrono::seconds(30);
    o.hostName = [hostName] { return hostName; };
    o.clock = clock;
    o.trackError = [this](std::string_view category, std::string_view message, std::string_view stack) {
      reports.add(fmt::format("{} | {} | {}", category, message, stack));
    };
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->Version = "2.11.29";
    cfg->Env = "dev";
    cfg->ServerHost = server.hostPort();
    app = App::New(cfg, o);
    signal->Bind(app.get());
    app->SetWindowHooks(events.hooks());
    app->initLogger();
    AppTestAccess::setContext(*app, Context::WithClock(clock));
    id = app->GetClientID();
  }
  ~HubClient() {
    // A test may have stopped its fake clock; leaving must not wait on it.
    AppTestAccess::setContext(*app, Context::Background());
    app->LeaveGroup();
    app.reset();
  }
  bool sawEvent(std::string_view name, std::string_view payload) {
    std::lock_guard lk(events.mu);
    for (const auto& [n, p] : events.events) {
      if (n == name && p == payload) return true;
    }
    return false;
  }
};

// A product server with the signalling double and the clients joined to it.
template <class Signal = RoomSignalServices>
class HubRoom {
 public:
  using Client = HubClient<Signal>;
  static constexpr const char* kRoom = "room-x&1";

  // False (with why) when the server double cannot start.
  bool start(std::string* why) {
    ::unsetenv("PELORVANE_SERVER_HOST");
    ::unsetenv("PELORVANE_ENV");
    server_ = testing::ProductServer::Start(testing::ListenMode::Both, why);
    if (!server_) return false;
    hub_ = testing::SignalHub::Attach(*server_);
    hub_->SetDSN("postgres://relay:secret@127.0.0.1/chunks");
    return true;
  }
  void stop() {
    clients_.clear();
    hub_.reset();
    server_.reset();
  }
  ~HubRoom() { stop(); }

  Client& add(std::string base, std::string host, std::shared_ptr<Clock> clock = Clock::Real(),
              std::shared_ptr<TransferServices> transfer = nullptr) {
    clients_.push_back(
        std::make_unique<Client>(std::move(base), *server_, std::move(clock), std::move(host), std::move(transfer)));
    return *clients_.back();
  }
  // Empty when the client is in the room on the hub.
  std::string join(Client& c, const std::string& room = kRoom) {
    auto [offers, st] = c.app->JoinGroup(room);
    if (!st) return st.error().Message();
    bool in = hub_->WaitUntil([&](const testing::SignalHub& h) {
      auto m = h.Members(room);
      return std::find(m.begin(), m.end(), c.id) != m.end();
    });
    return in ? "" : "the hub never saw the join";
  }

  testing::SignalHub& hub() { return *hub_; }
  testing::ProductServer& server() { return *server_; }

 protected:
  std::unique_ptr<testing::ProductServer> server_;
  std::unique_ptr<testing::SignalHub> hub_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace pelorvane::app
