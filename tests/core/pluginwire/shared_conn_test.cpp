// The wire's stream over a shared connection offers exactly the closing
// abilities of the connection under it and forwards them.
#include <gtest/gtest.h>

#include "core/pluginwire/shared_conn.h"

namespace pelorvane::core::pluginwire {
namespace {

// Turns a status into text, so a forwarded result can be compared by its message.
std::string err(const Status& s) { return s ? std::string("ok") : s.error().Message(); }

// Records what reaches it.
class Inner : public TransportPluginConn {
 public:
  Result<size_t> Read(std::span<uint8_t> buf) override {
    calls += "read ";
    // Writes into the caller's buffer, which must not be empty, so the test can see that the
    // wrapper passed on the buffer itself.
    buf[0] = 'x';
    return size_t(1);
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    calls += "write ";
    return buf.size();
  }
  Status Close() override {
    calls += "close ";
    return Ok();
  }
  // The calls in order, each followed by a space.
  std::string calls;
};
// Inner is a virtual base so that BothInner holds a single Inner and one log. With two copies its
// conversion to Inner would be ambiguous.
class GracefulInner : public virtual Inner, public GracefulCloser {
 public:
  Status GracefulClose() override {
    calls += "graceful ";
    // A failure with its own text shows that the wrapper hands back this result and not a success
    // of its own.
    return Fail("graceful result");
  }
};
class FinishingInner : public virtual Inner, public ReceiveFinisher {
 public:
  Status FinishReceive(const Context&) override {
    calls += "finish ";
    return Fail("finish result");
  }
};
class BothInner : public GracefulInner, public FinishingInner {};

TEST(SharedTransportPluginConn, OffersExactlyTheAbilitiesOfTheConnection) {
  struct Case {
    const char* name;
    // The pointer's type is plain Inner, so the extra abilities can be found only from the object
    // at run time.
    std::function<std::shared_ptr<Inner>()> make;
    bool graceful, finish;
  };
  const Case cases[] = {
      {"plain", [] { return std::make_shared<Inner>(); }, false, false},
      {"graceful close only", [] { return std::make_shared<GracefulInner>(); }, true, false},
      {"finish receive only", [] { return std::make_shared<FinishingInner>(); }, false, true},
      {"both", [] { return std::make_shared<BothInner>(); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Inner> inner = c.make();
    std::unique_ptr<TransportPluginConn> shared = ShareTransportPluginConn(inner);
    std::weak_ptr<Inner> weak = inner;
    inner.reset();  // the wrapper keeps the connection
    ASSERT_FALSE(weak.expired());

    uint8_t b[4] = {};
    ASSERT_EQ(shared->Read(b).value_or(0), 1u);
    EXPECT_EQ(b[0], 'x');
    EXPECT_EQ(shared->Write(std::span<const uint8_t>(b, 3)).value_or(0), 3u);
    auto* g = dynamic_cast<GracefulCloser*>(shared.get());
    auto* f = dynamic_cast<ReceiveFinisher*>(shared.get());
    // An ability the connection lacks must give null, or a caller would take the cast as proof of
    // support.
    EXPECT_EQ(g != nullptr, c.graceful);
    EXPECT_EQ(f != nullptr, c.finish);
    if (g) {
      EXPECT_EQ(err(g->GracefulClose()), "graceful result");
    }
    if (f) {
      EXPECT_EQ(err(f->FinishReceive(Context::Background())), "finish result");
    }
    EXPECT_TRUE(shared->Close());
    // Follows the order of the calls above; with both abilities the log reads "read write graceful
    // finish close ".
    std::string want = "read write ";
    if (c.graceful) want += "graceful ";
    if (c.finish) want += "finish ";
    EXPECT_EQ(weak.lock()->calls, want + "close ");
    // The wrapper is the last owner, so the connection has to go with it.
    shared.reset();
    EXPECT_TRUE(weak.expired());
  }
}

}  // namespace
}  // namespace pelorvane::core::pluginwire
