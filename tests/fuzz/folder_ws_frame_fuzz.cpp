// One frame of the folder room socket: the four keys read without a tree,
// then routed through a live session on an in-process connection. No crash;
// a routed envelope speaks for the frame's sender and the session's room;
// membership events stay bounded.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/chan.h"
#include "folder/sync/room_socket.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::folder;

namespace {

class IdleConn : public FolderWSConn {
 public:
  Chan<std::string> in{1};
  Result<std::string> ReadText() override {
    auto m = in.Recv();
    if (!m) return Fail("closed");
    return *m;
  }
  Status WriteText(std::string_view, TimePoint) override { return Ok(); }
  Status WritePing(TimePoint) override { return Ok(); }
  void SetReadDeadline(TimePoint) override {}
  void SetPongHandler(std::function<void()>) override {}
  void Close() override { in.Close(); }
  std::string OpenSealedConfig(const common::PTCPConfigEnvelope&, std::string_view, std::string_view) override {
    return "";
  }
};

struct Harness {
  std::mutex mu;
  std::string lastSender;
  size_t routed = 0, wrong = 0, events = 0;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FolderRoomSocket> socket;

  Harness() {
    FolderRoomSocketOptions o;
    o.clock = clock;
    o.dial = [](const Context&, const std::string&, const std::string&) -> Result<std::shared_ptr<FolderWSConn>> {
      return std::shared_ptr<FolderWSConn>(std::make_shared<IdleConn>());
    };
    o.dispatch = [this](const std::string& room, std::shared_ptr<const MessageEnvelope> env) {
      std::lock_guard lk(mu);
      ++routed;
      if (room != "room1" || env->RoomID != "room1" || env->FromDevice != lastSender) ++wrong;
    };
    o.selfDeviceID = [] { return std::string("self"); };
    o.emitMembership = [this](const FolderMembershipNotice&) {
      std::lock_guard lk(mu);
      ++events;
    };
    socket = FolderRoomSocket::New(std::move(o));
    (void)socket->Start("room1", "self", nullptr, std::chrono::seconds(1), false);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = DecodeFolderWSFrame(text, 1 << 20);
  FUZZ_CHECK(size <= (1u << 20) || !f);
  if (f) {
    // The payload is a view into the frame, or "null" when absent.
    const bool inside =
        f->payload.data() >= text.data() && f->payload.data() + f->payload.size() <= text.data() + text.size();
    FUZZ_CHECK(inside || f->payload == "null");
    std::lock_guard lk(h->mu);
    h->lastSender = f->senderID;
  }
  if (size <= (1u << 20)) h->socket->HandleFrameForTest(text);
  std::lock_guard lk(h->mu);
  FUZZ_CHECK(h->wrong == 0);
  // Without the clock moving, at most one event goes out at once.
  FUZZ_CHECK(h->events <= 1);
  return 0;
}
