// The plugin manager's private relay operations: the authorizer, opening a
// session and preparing one for a plugin program.
#include "base/crypto.h"
#include "base/encoding.h"
#include "common/transport_plugin_capability.h"
#include "core/plugins/private_relay.h"
#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::core {

// Affects sessions opened from now on; opening copies the authorizer, so earlier sessions keep
// theirs.
void TransportPluginManager::SetRelayAuthorizer(PrivateRelayAuthorizer authorize) {
  std::lock_guard lk(mu_);
  relayAuthorizer_ = std::move(authorize);
}

Result<std::shared_ptr<PrivateRelaySession>> TransportPluginManager::newPrivateRelaySession(
    const Context& ctx, const TransportPluginConfig& cfg) {
  const int64_t now = clock_->UnixSeconds();
  if (!cfg.Relay) return Fail(ErrPrivateRelayUntrusted);
  // The certificate used is the one the checks read.
  auto certificate = checkedPrivateRelayCertificate(cfg.ID, *cfg.Relay, now);
  // The detailed certificate error is dropped, and callers see the same answer as for a missing
  // relay.
  if (!certificate) return Fail(ErrPrivateRelayUntrusted);
  PrivateRelayAuthorizer authorize;
  {
    std::lock_guard lk(mu_);
    authorize = relayAuthorizer_;
  }
  if (!authorize) return Fail(ErrPrivateRelayNoAuthorizer);
  common::RelayAdmissionRequest request;
  // A start-up probe needs no transfer behind it. Any other start must carry an admission scope in
  // its context and is refused without one, so no session opens unbound.
  if (IsStartupProbe(ctx)) {
    request.probe = true;
  } else if (const auto* scope = RelayAdmissionScope(ctx)) {
    request = *scope;
  } else {
    return Fail(ErrPrivateRelayUnbound);
  }
  // A scope's own session ID is kept. Otherwise 16 random bytes become an ID of 32 hex digits, and
  // a failure of the random source ends the attempt.
  if (request.session_id.empty()) {
    auto random = RandomBytes(16);
    if (!random) return Fail(ErrPrivateRelayIdentity);
    request.session_id = HexEncode(*random);
  }
  PrivateRelaySession::Options o;
  o.ctx = ctx;
  o.clock = clock_;
  o.authorize = std::move(authorize);
  o.config = *cfg.Relay;
  o.pluginID = cfg.ID;
  o.certificate = std::move(*certificate);
  o.request = std::move(request);
  return PrivateRelaySession::Open(std::move(o));
}

// Opens the relay session and rewrites the program's arguments to use it. Without a relay the
// arguments come back unchanged with a null session. Once the session is open, each failure path
// closes it before returning.
Result<PreparedPrivateRelay> TransportPluginManager::preparePrivateRelay(const Context& ctx,
                                                                         std::vector<std::string> args,
                                                                         const TransportPluginConfig& cfg) {
  if (!cfg.Relay) return PreparedPrivateRelay{std::move(args), nullptr};
  auto session = newPrivateRelaySession(ctx, cfg);
  if (!session) return Fail(session.error());
  auto s = std::move(*session);
  auto dir = newPrivateRelayDirectory();
  if (!dir) {
    s->Close();
    return Fail(ErrPrivateRelayDirectory);
  }
  s->setDirectory(std::move(*dir));
  const bool tailcat = cfg.ID == common::kPluginTailcat;
  auto extra = tailcat ? s->tailcatArgs(s->certificate()) : s->etcatArgs();
  // Admission comes last, after the directory and arguments exist, so a failure in preparing them
  // never reaches admit.
  if (!extra || !s->admit()) {
    s->Close();
    return Fail(ErrPrivateRelayAdmission);
  }
  std::vector<std::string> out;
  // For tailcat the prepared argument takes the place of each --key=new, and the number of
  // arguments stays the same. For other plugins it goes in front: two arguments become three, with
  // the originals in order, hence the extra slot reserved.
  if (tailcat) {
    out = std::move(args);
    for (auto& a : out)
      if (a == "--key=new") a = extra->front();
  } else {
    out.reserve(args.size() + 1);
    out.push_back(extra->front());
    for (auto& a : args) out.push_back(std::move(a));
  }
  return PreparedPrivateRelay{std::move(out), std::move(s)};
}

}  // namespace pelorvane::core
