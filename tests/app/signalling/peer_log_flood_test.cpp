// Members' frames that carry large or hostile texts leave the log small and
// its lines whole.
#include <atomic>
#include <filesystem>

#include "app/signalling/signal_fixture.h"
#include "base/log_text.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

// Counts the rejections the owner is told of (without keeping their texts).
class CountingServices : public RecordingSignalServices {
 public:
  std::atomic<int> rejections{0};
  std::atomic<size_t> lastReasonBytes{0};
  void NoteRelayRejection(std::string_view, std::string_view, std::string_view r) override {
    ++rejections;
    lastReasonBytes = r.size();
  }
};

std::vector<std::string> linesWith(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    start = nl + 1;
  }
  return out;
}

uintmax_t logSize(SignalFixture& f) { return std::filesystem::file_size(f.app->log().Path()); }

// 200 frames of 900 KB from one member: one quoted line, bounded and escaped,
// then one count line once the minute has passed; the owner still hears of
// every frame.
TEST(PeerLogFlood, LargeFramesOfOneMemberLeaveTheLogSmall) {
  struct Case {
    std::string kind;
    std::string field;
    std::string line;  // the start of the quoting line's message
  };
  const std::vector<Case> cases = {
      {"p2p_reject", "reason", "Peer relay rejected by peer-b: "},
      {"relay_tunnel_failed", "error", "relay tunnel peer failed: task=t sender=peer-b reason="},
  };
  const std::string head = "busy\r\n[2023-11-14 22:13:20] forged line\x1b[2J\xe2\x80\xae";
  const std::string hostile = head + std::string(900 * 1024, 'x');
  for (const auto& c : cases) {
    auto svc = std::make_shared<CountingServices>();
    SignalFixture f(0, nullptr, svc);
    const std::string frame = Frame(c.kind, "peer-b", json{{"task_id", "t"}, {c.field, hostile}});
    ASSERT_GT(frame.size(), 900u * 1024) << c.kind;
    const uintmax_t before = logSize(f);
    for (int i = 0; i < 200; ++i) f.feed(frame);
    const uintmax_t grown = logSize(f) - before;
    std::printf("[measure] %s: 200 frames of %zu bytes grew the log by %ju bytes\n", c.kind.c_str(), frame.size(),
                grown);
    EXPECT_LT(grown, 1024u) << c.kind;

    const std::string text = f.logText();
    auto quoted = linesWith(text, c.line);
    ASSERT_EQ(quoted.size(), 1u) << c.kind;
    EXPECT_NE(quoted[0].find(c.line + "busy\\r\\n[2023-11-14 22:13:20] forged line\\x1b[2J\\u202exxx"),
              std::string::npos)
        << c.kind;
    EXPECT_TRUE(quoted[0].ends_with(kLogCutMark)) << c.kind;
    EXPECT_EQ(linesWith(text, "forged").size(), 1u) << c.kind;  // no forged line of its own
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << c.kind;
    EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << c.kind;
    if (c.kind == "p2p_reject") {
      EXPECT_EQ(svc->rejections.load(), 200) << c.kind;
      EXPECT_EQ(svc->lastReasonBytes.load(), hostile.size()) << c.kind;
    }

    f.clock->Advance(60s);
    EXPECT_EQ(linesWith(f.logText(), "[log] " + c.kind + " from peer-b: 199 more within a minute not logged")
                  .size(),
              1u)
        << c.kind;
    std::printf("[measure] %s: log file %ju bytes after the flood and its count line\n", c.kind.c_str(),
                logSize(f));
  }
}

// A member cannot restart its minute by leaving and coming back.
TEST(PeerLogFlood, LeavingDoesNotResetTheLimit) {
  SignalFixture f;
  const std::string reject = Frame("p2p_reject", "peer-b", json{{"task_id", "t"}, {"reason", "busy"}});
  for (int i = 0; i < 50; ++i) {
    f.feed(reject);
    f.feed(Frame("leave", "peer-b", nullptr));
    f.feed(Frame("join", "peer-b", json::object()));
  }
  EXPECT_EQ(linesWith(f.logText(), "Peer relay rejected by peer-b: busy").size(), 1u);
  f.clock->Advance(60s);
  EXPECT_EQ(linesWith(f.logText(), "[log] p2p_reject from peer-b: 49 more within a minute not logged").size(),
            1u);
  // The next minute starts with a written line.
  f.feed(reject);
  EXPECT_EQ(linesWith(f.logText(), "Peer relay rejected by peer-b: busy").size(), 2u);
}

// Many members, each with a large text: one bounded line each.
TEST(PeerLogFlood, ManyMembersGetOneBoundedLineEach) {
  SignalFixture f;
  const std::string reason(64 * 1024, 'r');
  const uintmax_t before = logSize(f);
  for (int i = 0; i < 200; ++i) {
    const std::string frame = Frame("relay_tunnel_failed", fmt::format("peer-{}", i), json{{"error", reason}});
    f.feed(frame);
    f.feed(frame);
  }
  const uintmax_t grown = logSize(f) - before;
  std::printf("[measure] 400 frames of 64 KiB from 200 members grew the log by %ju bytes\n", grown);
  EXPECT_EQ(linesWith(f.logText(), "relay tunnel peer failed:").size(), 200u);
  EXPECT_LT(grown, 200u * 400);
}

}  // namespace
}  // namespace pelorvane::app
