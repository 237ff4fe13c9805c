#include "app/auth_callback_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace pelorvane::app {
namespace {

TEST(FindDeepLink, Rules) {
  const std::string big(kMaxDeepLinkBytes - 10, 'x');
  struct Case {
    const char* rule;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"option and capital-letter link", {"--minimized", "PELORVANE://auth?code=1"}, "PELORVANE://auth?code=1"},
      {"two links: none", {"pelorvane://a", "pelorvane://b"}, ""},
      {"scheme alone counts", {"pelorvane:"}, "pelorvane:"},
      {"too short", {"pelorvane"}, ""},
      {"8192 bytes accepted", {"pelorvane:" + big}, "pelorvane:" + big},
      {"8193 bytes ignored", {"pelorvane:" + big + "y"}, ""},
      {"an ignored long link does not count as second", {"pelorvane:" + big + "y", "pelorvane://ok"}, "pelorvane://ok"},
      {"other scheme", {"https://pelorvane.com"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FindDeepLink(c.args), c.want) << c.rule;
}

struct Recorded {
  std::mutex mu;
  std::vector<std::string> links;
  std::atomic<int> activations{0};
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return links;
  }
};

std::unique_ptr<AuthCallbackBridge> newBridge(Recorded& r) {
  return std::make_unique<AuthCallbackBridge>([&r](std::string l) {
    std::lock_guard lk(r.mu);
    r.links.push_back(std::move(l));
  });
}

TEST(AuthCallbackBridge, HoldsTheLastLinkUntilStartupIsDone) {
  Recorded r;
  auto b = newBridge(r);
  b->receive({"pelorvane://first"});
  b->receive({"pelorvane://second"});  // a second start before start-up is done
  EXPECT_EQ(b->pending(), "pelorvane://second");
  Signal startupDone;
  std::thread waiter([&] { b->startAfter(Context::Background(), startupDone, [&] { r.activations++; }); });
  EXPECT_FALSE(b->ready());
  startupDone.Fire();
  waiter.join();
  b.reset();  // joins the handler task
  EXPECT_EQ(r.get(), (std::vector<std::string>{"pelorvane://second"}));
  EXPECT_EQ(r.activations, 1);
}

TEST(AuthCallbackBridge, ReadyDispatchesAtOnce) {
  Recorded r;
  auto b = newBridge(r);
  b->start([&] { r.activations++; });
  b->start([&] { r.activations += 100; });  // already ready: nothing
  b->receive({"x", "Pelorvane://now"});
  b->receive({"pelorvane://a", "pelorvane://b"});
  b.reset();
  EXPECT_EQ(r.get(), (std::vector<std::string>{"Pelorvane://now"}));
  EXPECT_EQ(r.activations, 1);
}

TEST(AuthCallbackBridge, StopDropsEverything) {
  Recorded r;
  auto b = newBridge(r);
  b->receive({"pelorvane://held"});
  b->stop();
  EXPECT_EQ(b->pending(), "");
  b->start([&] { r.activations++; });
  b->receive({"pelorvane://late"});
  EXPECT_FALSE(b->ready());
  b.reset();
  EXPECT_TRUE(r.get().empty());
  EXPECT_EQ(r.activations, 0);
}

TEST(AuthCallbackBridge, ContextEndingFirstNeverStarts) {
  Recorded r;
  auto b = newBridge(r);
  b->receive({"pelorvane://held"});
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal startupDone;
  std::thread waiter([&] { b->startAfter(ctx, startupDone, [&] { r.activations++; }); });
  cancel();
  waiter.join();
  startupDone.Fire();
  EXPECT_FALSE(b->ready());
  EXPECT_EQ(b->pending(), "pelorvane://held");
  b.reset();
  EXPECT_TRUE(r.get().empty());
}

}  // namespace
}  // namespace pelorvane::app
