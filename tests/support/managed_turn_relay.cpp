#include "support/managed_turn_relay.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/plugins/managed_turn.h"
#include "core/plugins/private_relay.h"
#include "support/test_certs.h"

namespace pelorvane::testing {

std::unique_ptr<RelayGateway> StartTURNFront(const CoturnServer& turn, const std::string& certPEM,
                                             const std::string& keyPEM, std::string* why) {
  RelayGatewayOptions o{certPEM, keyPEM, turn.port()};
  o.rawSplice = true;
  return RelayGateway::Start(o, why);
}

std::string TURNLeaseReply(const CoturnServer& turn, uint16_t frontPort, int64_t expiresAt) {
  return nlohmann::json{{"username", turn.user()},
                        {"password", turn.password()},
                        {"expires_at", expiresAt},
                        {"turn_url", "turns:127.0.0.1:" + std::to_string(frontPort) + "?transport=tcp"},
                        {"lease_id", std::string(64, 'c')}}
      .dump();
}

std::unique_ptr<ManagedTURNRelay> ManagedTURNRelay::Start(std::string* why) {
  if (!CoturnServer::Available()) {
    if (why) *why = "coturn not installed";
    return nullptr;
  }
  std::unique_ptr<ManagedTURNRelay> r(new ManagedTURNRelay());
  const int64_t now = Clock::Real()->UnixSeconds();
  auto node = MakeSelfSignedCertificateWithKey({"localhost"}, {"127.0.0.1"}, now - 3600, now + 86400);
  if (!node) {
    if (why) *why = "no node certificate";
    return nullptr;
  }
  r->certFile_ = (r->dir_.path() / "node.pem").string();
  WriteText(r->certFile_, node->cert);
  auto cert = core::privateRelayCertificate(r->certFile_, now);
  if (!cert) {
    if (why) *why = cert.error().Message();
    return nullptr;
  }
  r->digest_ = cert->SHA256Hex();
  r->turn_ = CoturnServer::Start({}, why);
  if (!r->turn_) return nullptr;
  r->front_ = StartTURNFront(*r->turn_, node->cert, node->key, why);
  if (!r->front_) return nullptr;
  r->gateway_ = RelayGateway::Start({node->cert, node->key, 0}, why);
  if (!r->gateway_) return nullptr;
  r->gateway_->SetStatus(std::string(core::kManagedTURNRegisterPath), 200);
  return r;
}

ManagedTURNRelay::~ManagedTURNRelay() {
  std::vector<std::weak_ptr<core::ManagedTURNSessionImpl>> sessions;
  {
    std::lock_guard lk(mu_);
    sessions.swap(sessions_);
  }
  for (auto& w : sessions)
    if (auto s = w.lock()) s->Close();
}

Result<std::shared_ptr<core::ManagedTURNSessionImpl>> ManagedTURNRelay::Open(
    const Context& ctx, std::string_view node, const common::RelayAdmissionRequest& req) {
  if (req.probe || req.task_id.empty() || req.offer_id.empty() || req.peer_id.empty() || req.session_id.empty())
    return Fail(core::ErrManagedRelayUnavailable);
  auto clock = Clock::Real();
  auto cert = core::privateRelayCertificate(certFile_, clock->UnixSeconds());
  if (!cert) return Fail(cert.error());
  // A lease that ends before the first ticket does.
  gateway_->SetBody(std::string(core::kManagedTURNRegisterPath),
                    TURNLeaseReply(*turn_, front_->Port(), clock->UnixSeconds() + 100));
  core::ManagedTURNSessionImpl::Options o;
  o.ctx = ctx;
  o.clock = clock;
  o.authorize = [this, clock](const Context&,
                              const common::RelayAdmissionRequest& r) -> Result<common::RelayAdmissionResponse> {
    {
      std::lock_guard lk(mu_);
      admissions_.push_back(r);
    }
    common::RelayAdmissionResponse resp;
    resp.node_id = r.node_id;
    resp.plugin_id = r.plugin_id;
    resp.ticket = "ticket-" + r.session_id;
    resp.expires_at = clock->UnixSeconds() + 120;
    return resp;
  };
  o.node.NodeID = std::string(node);
  o.node.GatewayURL = gateway_->URL();
  o.node.CertificateFile = certFile_;
  o.node.CertificateSHA256 = digest_;
  o.node.TrustExpiresAt = clock->UnixSeconds() + 3600;
  o.certificate = std::move(*cert);
  o.request = req;
  auto s = core::ManagedTURNSessionImpl::Open(std::move(o));
  if (!s) return Fail(s.error());
  std::lock_guard lk(mu_);
  sessions_.push_back(*s);
  return *s;
}

FakeTransportPluginHost::ManagedTURNOpener ManagedTURNRelay::Opener() {
  return [this](const Context& ctx, std::string_view node,
                const common::RelayAdmissionRequest& req) -> Result<std::shared_ptr<core::ManagedTURNSession>> {
    auto s = Open(ctx, node, req);
    if (!s) return Fail(s.error());
    return std::shared_ptr<core::ManagedTURNSession>(std::move(*s));
  };
}

std::vector<common::RelayAdmissionRequest> ManagedTURNRelay::Admissions() {
  std::lock_guard lk(mu_);
  return admissions_;
}

size_t ManagedTURNRelay::Opened() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

size_t ManagedTURNRelay::OpenSessions() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& w : sessions_)
    if (auto s = w.lock(); s && !s->Closed()) n++;
  return n;
}

}  // namespace pelorvane::testing
