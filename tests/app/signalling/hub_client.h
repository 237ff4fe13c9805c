// A client App in env "dev" against the signalling hub double, with its own
// data folder; Services are its signalling services (bound to the App).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app/app_fakes.h"
#include "app/signalling/room_signalling.h"
#include "support/product_server.h"
#include "support/signal_hub.h"

namespace pelorvane::app {

template <class Services = RoomSignalServices>
struct HubClient {
  TempDir dir;
  FakeServices fakes;
  EventLog events;
  std::shared_ptr<Services> signal = std::make_shared<Services>();
  std::unique_ptr<App> app;
  std::string id;
  Recorder reports;  // telemetry error reports

  HubClient(std::string base, const testing::ProductServer& server, std::shared_ptr<Clock> clock,
            std::string hostName) {
    AppOptions o = testOptions(fakes.all(), dir.path() / "Pelorvane-Client");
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

// The product server double with its signalling hub on loopback.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("PELORVANE_SERVER_HOST");
    ::unsetenv("PELORVANE_ENV");
    std::string why;
    server_ = testing::ProductServer::Start(testing::ListenMode::Both, &why);
    ASSERT_TRUE(server_) << why;
    hub_ = testing::SignalHub::Attach(*server_);
  }
  void TearDown() override {
    hub_.reset();
    server_.reset();
  }
  // Joins the room and waits until the hub counts the client in.
  template <class Services>
  void joinHub(HubClient<Services>& c, const std::string& room) {
    auto [offers, st] = c.app->JoinGroup(room);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(hub_->WaitUntil([&](const testing::SignalHub& h) {
      auto m = h.Members(room);
      return std::find(m.begin(), m.end(), c.id) != m.end();
    }));
  }
  std::unique_ptr<testing::ProductServer> server_;
  std::unique_ptr<testing::SignalHub> hub_;
};

}  // namespace pelorvane::app
