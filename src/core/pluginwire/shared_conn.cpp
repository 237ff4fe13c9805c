/*
 * Picks a wrapper type at run time to match the abilities of the shared connection.
 * ShareTransportPluginConn probes the connection with dynamic_cast and instantiates Shared with a
 * forwarder for each ability found. Close reaches the one underlying connection, so it ends the
 * stream for the other holders too, while destroying the wrapper only drops a reference.
 */
#include "core/pluginwire/shared_conn.h"

namespace pelorvane::core::pluginwire {

namespace {

// The abilities forwarded, each to the connection's own (which the
// wrapper's shared pointer keeps alive).
class ForwardGraceful : public GracefulCloser {
 public:
  explicit ForwardGraceful(GracefulCloser& to) : to_(to) {}
  Status GracefulClose() override { return to_.GracefulClose(); }

 private:
  GracefulCloser& to_;
};

class ForwardFinish : public ReceiveFinisher {
 public:
  explicit ForwardFinish(ReceiveFinisher& to) : to_(to) {}
  Status FinishReceive(const Context& ctx) override { return to_.FinishReceive(ctx); }

 private:
  ReceiveFinisher& to_;
};

// Inheriting the forwarders lets a dynamic_cast on the wrapper find just the listed abilities; an
// empty list gives a plain stream.
template <class... Abilities>
class Shared final : public TransportPluginConn, public Abilities... {
 public:
  template <class... Targets>
  explicit Shared(std::shared_ptr<TransportPluginConn> c, Targets&... to) : Abilities(to)..., c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
  Status Close() override { return c_->Close(); }

 private:
  std::shared_ptr<TransportPluginConn> c_;
};

}  // namespace

std::unique_ptr<TransportPluginConn> ShareTransportPluginConn(std::shared_ptr<TransportPluginConn> conn) {
  auto* graceful = dynamic_cast<GracefulCloser*>(conn.get());
  auto* finish = dynamic_cast<ReceiveFinisher*>(conn.get());
  // The pair must be tested first, or a connection with both abilities would lose one. Moving the
  // pointer leaves both references valid, since the object itself stays put.
  if (graceful && finish) return std::make_unique<Shared<ForwardGraceful, ForwardFinish>>(std::move(conn), *graceful, *finish);
  if (graceful) return std::make_unique<Shared<ForwardGraceful>>(std::move(conn), *graceful);
  if (finish) return std::make_unique<Shared<ForwardFinish>>(std::move(conn), *finish);
  return std::make_unique<Shared<>>(std::move(conn));
}

}  // namespace pelorvane::core::pluginwire
