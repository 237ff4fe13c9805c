// The exchange loop on the fake clock against a scripted server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "online/file_route.h"
#include "support/eventually.h"

namespace pelorvane::online {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kSession = "0123456789abcdef0123456789abcdef";
const std::string kAttempt = "fedcba9876543210fedcba9876543210";

// The time is counted from the server's construction, so a test can compare it with multiples of
// the resend interval.
struct Sent {
  Duration at;
  nlohmann::json request;
  bool secure;
};

// Records every send and answers it from a script: (the request, its send
// number from 1) -> the replies to queue.
class ScriptedServer {
 public:
  using Script = std::function<std::vector<FileRouteReply>(const nlohmann::json&, int)>;

  // The send callback captures this, so the server has to stay in place and outlive the exchange
  // that uses its link.
  ScriptedServer(std::shared_ptr<FakeClock> clock, Script script) : clock_(std::move(clock)), script_(std::move(script)) {
    start_ = clock_->Now();
    link.replies = std::make_shared<Chan<FileRouteReply>>(kFileRouteReplyCapacity);
    link.send = [this](const Context&, std::string_view text, bool secure) -> Status {
      auto j = ParseJson(text, 1 << 16);
      EXPECT_TRUE(j);
      int n;
      {
        // Sends arrive on the exchange thread while the test thread calls Count, hence the lock.
        // It is released before the script runs, so the count can rise a moment before the replies
        // to that send are queued.
        std::lock_guard lk(mu_);
        sent_.push_back({clock_->Now() - start_, *j, secure});
        n = int(sent_.size());
      }
      for (auto& r : script_(*j, n)) link.replies->TrySend(std::move(r));
      return {};
    };
  }

  size_t Count() {
    std::lock_guard lk(mu_);
    return sent_.size();
  }
  std::vector<Sent> Sends() {
    std::lock_guard lk(mu_);
    return sent_;
  }

  FileRouteLink link;

 private:
  std::shared_ptr<FakeClock> clock_;
  Script script_;
  TimePoint start_;
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// Echoes the IDs of the request so that the reply matches it. A plan request has no attempt, and
// the "" default then gives the reply an empty attempt as well, which still matches.
FileRouteReply answer(const nlohmann::json& req, std::string state) {
  FileRouteReply r;
  r.requestID = req.value("request_id", "");
  r.sessionID = kSession;
  r.taskID = "t1";
  r.attemptID = req.value("attempt_id", "");
  r.state = std::move(state);
  return r;
}

FileRouteTaskFields task() { return {kSession, "t1", "o1", "peer", 10, "m"}; }

FileRouteRequest open(std::string channel = "http") {
  FileRouteRequest r;
  r.command = "open";
  r.index = 1;
  r.channel = std::move(channel);
  r.attemptID = kAttempt;
  return r;
}

// The clock is declared before the context because members are initialized in that order and the
// context is built from the clock.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Context::WithClock(clock);
};

// Runs the exchange on a thread and steps the clock by the resend interval
// until it returns (or maxSteps).
Result<FileRouteReply> drive(Fixture& f, ScriptedServer& server, Duration timeout, FileRouteRequest req,
                             int maxSteps) {
  // The lambda holds references to this function's parameters. That works because the future is
  // waited for before drive returns.
  auto fut = std::async(std::launch::async,
                        [&] { return ExchangeFileRoute(f.ctx, task(), timeout, req, server.link); });
  // The fake clock moves only in the loop below, so this is the exchange's own deadline even
  // though its thread may already have started.
  const TimePoint deadline = f.clock->Now() + timeout;
  auto finished = [&] { return fut.wait_for(milliseconds(0)) == std::future_status::ready; };
  for (int step = 0; step < maxSteps && !finished();) {
    // Wait until the exchange sits on its next tick (or on its deadline
    // when that comes first), then move to it. It has taken every reply
    // queued for it first: each wait for a reply sets a timer for that tick,
    // so the timer alone does not tell that it is waiting. The replies are
    // counted again after the timer is found: a send may have queued some
    // while the timer was awaited.
    const Duration tick = std::min<Duration>(kFileRouteResend, deadline - f.clock->Now());
    auto queueEmpty = [&] { return server.link.replies->Size() == 0; };
    if (!testing::Eventually([&] {
          return finished() || (queueEmpty() && f.clock->WaitForTimerDueIn(tick, milliseconds(5)) && queueEmpty());
        }))
      break;
    if (finished()) break;
    // The count is taken before the clock moves, or a send made at once would be missed. Waiting
    // for that send or for the end keeps two ticks from running into one.
    const size_t before = server.Count();
    f.clock->Advance(tick);
    ++step;
    EXPECT_TRUE(testing::Eventually([&] { return server.Count() > before || finished(); }));
  }
  // If the loop gave up before the exchange ended, this blocks until the exchange returns by
  // itself.
  return fut.get();
}

TEST(FileRouteExchangeLoop, PendingKeepsItWaitingAndTheRequestIsResent) {
  Fixture f;
  ScriptedServer server(f.clock, [](const nlohmann::json& req, int n) {
    std::vector<FileRouteReply> out;
    auto wrongAttempt = answer(req, "ready");
    wrongAttempt.attemptID = kSession;
    auto otherRequest = answer(req, "ready");
    otherRequest.requestID = kSession;
    // None of these three may end the exchange: one is pending, one has the wrong attempt and one
    // the wrong request ID. The matching "ready" comes with the fourth send, so the sends fall at
    // 0, 500, 1000 and 1500 ms.
    out = {answer(req, "pending"), wrongAttempt, otherRequest};
    if (n == 4) out.push_back(answer(req, "ready"));
    return out;
  });
  auto r = drive(f, server, FileRouteTimeout("open"), open(), 50);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->state, "ready");
  auto sends = server.Sends();
  ASSERT_EQ(sends.size(), 4u);
  for (size_t i = 0; i < sends.size(); ++i) {
    EXPECT_EQ(sends[i].at, milliseconds(500) * i);
    EXPECT_EQ(sends[i].request, sends[0].request) << "the same request ID on every resend";
    EXPECT_FALSE(sends[i].secure);
  }
  EXPECT_EQ(sends[0].request["request_id"].get<std::string>().size(), 32u);
}

TEST(FileRouteExchangeLoop, AnyOtherMatchingStateEndsIt) {
  Fixture f;
  ScriptedServer server(f.clock, [](const nlohmann::json& req, int) {
    return std::vector<FileRouteReply>{answer(req, "denied")};
  });
  auto r = drive(f, server, FileRouteTimeout("open"), open(), 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "denied") << "the caller decides what a rejection means";
  EXPECT_FALSE(AcceptedReplyState("open", r->state));
  EXPECT_EQ(server.Count(), 1u);
}

TEST(FileRouteExchangeLoop, TimesOutWithResendsEvery500ms) {
  struct Case {
    const char* name;
    Duration timeout;
    size_t sends;
  };
  // Sends go out at 0 and then every 500 ms while time is left, with none at the deadline itself.
  // 10 s gives 0 to 9.5 s, which is 20 sends; 3.2 s gives 0 to 3.0 s, which is 7.
  const Case cases[] = {
      {"plan 10 s", FileRouteTimeout("plan"), 20},
      {"renew with 3.2 s of lease left", FileRouteTimeout("renew", milliseconds(3200)), 7},
      {"close 10 s", FileRouteTimeout("close"), 20},
  };
  for (const auto& c : cases) {
    Fixture f;
    ScriptedServer server(f.clock, [](const nlohmann::json& req, int) {
      return std::vector<FileRouteReply>{answer(req, "pending")};
    });
    auto req = open();
    // Each row runs the same command; the row's name only tells where its timeout comes from.
    req.command = "close";
    auto r = drive(f, server, c.timeout, req, 200);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(server.Count(), c.sends) << c.name;
    EXPECT_LE(server.Sends().back().at, c.timeout) << c.name;
  }
}

TEST(FileRouteExchangeLoop, OpenWaitsNinetySeconds) {
  Fixture f;
  ScriptedServer server(f.clock, [](const nlohmann::json&, int) { return std::vector<FileRouteReply>{}; });
  auto r = drive(f, server, FileRouteTimeout("open"), open(), 400);
  ASSERT_FALSE(r);
  // 90 s at two sends a second makes 180, the last of them half a second before the deadline. The
  // 400 steps allowed to drive are more than that needs.
  EXPECT_EQ(server.Count(), 180u);
  EXPECT_EQ(server.Sends().back().at, milliseconds(89500));
}

TEST(FileRouteExchangeLoop, SecureConnection) {
  struct Case {
    const char* name;
    FileRouteRequest req;
    bool secureConnection;
    bool ok, secure, noted;
  };
  FileRouteRequest plan;
  plan.command = "plan";
  // A plan falls back to the room socket when there is no secure connection, but opening mysql
  // fails before anything is sent. The pg row shows that having the connection does not move other
  // channels onto it.
  const Case cases[] = {
      {"plan with the connection", plan, true, true, true, true},
      {"plan without it goes on the room socket", plan, false, true, false, false},
      {"mysql with the connection", open("mysql"), true, true, true, true},
      {"mysql without it", open("mysql"), false, false, false, false},
      {"another channel", open("pg"), true, true, false, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    ScriptedServer server(f.clock, [](const nlohmann::json& req, int) {
      return std::vector<FileRouteReply>{answer(req, req.value("command", "") == "plan" ? "plan" : "ready")};
    });
    server.link.secureConnection = c.secureConnection;
    std::string noted;
    // The ID is read after drive has returned, when the exchange thread is finished, so the string
    // needs no lock.
    server.link.noteSecureRequest = [&](std::string_view id) { noted = id; };
    auto r = drive(f, server, seconds(10), c.req, 5);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(r.error(), ErrSecureTransferUnavailable)) << c.name;
      EXPECT_EQ(r.error().Message(), "secure transfer connection unavailable");
      EXPECT_EQ(server.Count(), 0u) << c.name;
      continue;
    }
    ASSERT_EQ(server.Count(), 1u) << c.name;
    EXPECT_EQ(server.Sends()[0].secure, c.secure) << c.name;
    EXPECT_EQ(noted.empty(), !c.noted) << c.name;
    if (c.noted) {
      EXPECT_EQ(noted, r->requestID) << c.name;
    }
  }
}

// Nothing advances the clock here, so the 90 s timeout cannot end the exchange and the cancel has
// to.
TEST(FileRouteExchangeLoop, CallerCancelEndsIt) {
  Fixture f;
  auto [ctx, cancel] = WithCancel(f.ctx);
  ScriptedServer server(f.clock, [](const nlohmann::json&, int) { return std::vector<FileRouteReply>{}; });
  // ctx is a structured binding, which C++17 does not let a lambda capture by name; the init
  // capture copies it instead.
  auto fut = std::async(std::launch::async,
                        [&, c = ctx] { return ExchangeFileRoute(c, task(), seconds(90), open(), server.link); });
  // Waiting for the first send makes sure the cancel reaches an exchange that is already running.
  ASSERT_TRUE(testing::Eventually([&] { return server.Count() == 1; }));
  cancel();
  auto r = fut.get();
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace pelorvane::online
